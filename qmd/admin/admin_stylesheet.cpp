// The administration pages' stylesheet: the classes the layout and the
// page templates use.
#include "qmd/admin/admin_layout.h"

// Holds the pages' CSS as one string: the compiler joins the adjacent literals, so each rule
// brings its own line end and no commas may stand between them. Most class rules also name a tag,
// so "table_background" looks different on a cell and on a row. The "info" rule spaces the cells
// of the label and value tables on the detail pages.
const char kAdminStylesheet[] =
    "body { margin: 0; background: #f4f6f8; color: #1d2733;"
    " font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 13px; }\n"
    "a:link { color: #0b5a8c; }\n"
    "a:visited { color: #5a3d8c; }\n"
    "a:hover { color: #c0392b; }\n"
    "a:active { color: #c0392b; }\n"
    "input.readonly, textarea.readonly { background: #e8ebef; color: #4a5561; }\n"
    "span.font_1 { font-size: 20px; font-weight: bold; color: #ffffff; }\n"
    "span.font_2 { font-size: 14px; font-weight: bold; color: #ffffff; }\n"
    "span.font_3 { font-size: 12px; color: #dfe7ef; }\n"
    "span.font_4 { font-size: 13px; }\n"
    "span.font_5 { font-size: 18px; color: #0b3c5d; }\n"
    "span.font_6 { font-size: 11px; color: #4a5561; }\n"
    "td.title_background { background: #0b3c5d; }\n"
    "td.header_background { background: #328cc1; }\n"
    "td.gutter_background { background: #e1e8ef; border-right: 1px solid #c5d0db; }\n"
    "td.table_background { background: #ffffff; }\n"
    "td.tab_base { background: #d9e2ea; font-weight: bold; }\n"
    "tr.table_background { background: #f8fafc; }\n"
    "table.info td { padding: 3px 10px 3px 0; }\n";
