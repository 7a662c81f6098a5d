#!/usr/bin/python3
"""Opens a daemon's General Information page in headless Chromium.

Usage: qmd_http_browser.py <url> <host name> <artifact directory>

Checks that the title is the daemon's, that the stylesheet and the logo
were loaded and applied, and that the console shows no errors; keeps a
screenshot in the artifact directory. Exits 0 when every check holds,
1 with the reasons otherwise, 77 when the browser cannot be started.
"""
import os
import sys

from browser_kit import Browser


def main():
    url, host, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    b = Browser(artifacts, "qmd-browser-", self_signed=False)
    driver, failures = b.driver, b.failures
    with b.steps("general_information_failed.png"):
        driver.get(url)
        b.loaded()
        want = "[qmd-%s] General Information" % host
        if not driver.title.endswith(want):
            failures.append("title %r does not end with %r" % (driver.title, want))
        # Each resource's HTTP status as the browser saw it.
        statuses = driver.execute_script(
            "return performance.getEntriesByType('resource').map("
            "e => [new URL(e.name).pathname, e.responseStatus]);")
        seen = dict((path, status) for path, status in statuses)
        for path in ("/stylesheet.css", "/images/zoxqm_img"):
            if seen.get(path) != 200:
                failures.append("%s: status %r" % (path, seen.get(path)))
        logo = driver.execute_script(
            "const i = document.querySelector('img'); return i && i.complete && i.naturalWidth;")
        if not logo:
            failures.append("the logo did not decode")
        colour = driver.execute_script(
            "return getComputedStyle(document.querySelector('td.title_background'))"
            ".backgroundColor;")
        if colour in (None, "", "rgba(0, 0, 0, 0)"):
            failures.append("the stylesheet was not applied (title background %r)" % colour)
        b.console_errors("the page")
        driver.save_screenshot(os.path.join(artifacts, "general_information.png"))
    b.finish()

if __name__ == "__main__":
    main()
