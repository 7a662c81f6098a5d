#!/usr/bin/python3
"""Edits a daemon's configuration document in headless Chromium.

Usage: qmsd_xml_browser.py <https url of xml_config> <user> <password> <artifacts>

The browser opens "xml_config" over HTTPS (no administrator yet, so this
host needs no log-in; the daemon's self-signed certificate is accepted for
this run only), edits the document in its text area to add an
administrator and a publishable subject, and presses " XML Configure ";
the administrators changed, so "Security Information Updated!" follows.
Logged in with Basic credentials, it sees both in the document, adds a
second subject the same way, and is shown the document in force with it.
Any alert, any console error, or any step that does not show what it
should fails the run; screenshots are kept in the artifact directory.
Exits 0 when every check holds, 1 with the reasons otherwise, 77 when the
browser cannot be started.
"""
import sys
from urllib.parse import urlsplit, urlunsplit

from browser_kit import Browser, By, Failed


def main():
    url, user, password, artifacts = sys.argv[1:5]
    b = Browser(artifacts, "qmsd-xml-browser-")
    driver, failures, settle, wait_for = b.driver, b.failures, b.settle, b.wait_for

    def document():
        return driver.find_element(By.ID, "xml_config").get_attribute("value")

    def edit(old, new):
        text = document()
        if old not in text:
            raise Failed("the document lacks %r: %s" % (old, text))
        area = driver.find_element(By.ID, "xml_config")
        # The edited text replaces the area's content as typing would.
        driver.execute_script("arguments[0].value = arguments[1];", area,
                              text.replace(old, new, 1))
        driver.find_element(By.ID, "xml_configure").click()

    with b.steps("xml_failed.png"):
        # 1. The document in its text area.
        driver.get(url)
        wait_for("the document", lambda d: d.find_elements(By.ID, "xml_config"))
        settle("the document", "xml_document.png")
        if driver.find_element(By.ID, "xml_configure").get_attribute("value") != " XML Configure ":
            failures.append("the button is not \" XML Configure \"")
        if not driver.find_elements(By.LINK_TEXT, "XML Configuration"):
            failures.append("no \"XML Configuration\" link in the menu")
        first = document()
        if "<secure-daemon-parameters/>" not in first or "<velmoranza" not in first:
            failures.append("not the secure daemon's document: %r" % first[:500])
        # 2. An administrator and a subject in one edit.
        edit("<secure-daemon-parameters/>",
             "<secure-daemon-parameters><subject-authorization subject=\"BROWSER.>\" "
             "publish=\"yes\" subscribe=\"no\"/></secure-daemon-parameters>")
        wait_for("the answer to the first edit", lambda d: d.find_elements(By.ID, "xml_config"))
        settle("first edit", "xml_first_edit.png")
        if "BROWSER.&gt;" not in driver.page_source and "BROWSER.>" not in document():
            failures.append("the subject is not in the document in force")
        edit("<security-parameters>",
             "<security-parameters><administrator username=\"%s\" password=\"%s\"/>"
             % (user, password))
        wait_for("the administrators changed", lambda d: d.find_elements(By.ID, "updated"))
        settle("administrators changed", "xml_updated.png")
        # 3. Logged in, the administrator sees both and edits once more.
        secure = urlsplit(url)
        netloc = "%s:%s@%s" % (user, password, secure.netloc)
        driver.get(urlunsplit((secure.scheme, netloc, "/xml_config", "", "")))
        wait_for("the document as the administrator",
                 lambda d: d.find_elements(By.ID, "xml_config"))
        settle("logged in", "xml_logged_in.png")
        now = document()
        for part in ('<administrator username="%s" password=""/>' % user,
                     '<subject-authorization subject="BROWSER.>" publish="yes" subscribe="no"/>'):
            if part not in now:
                failures.append("the document lacks %r" % part)
        if password in now or password in driver.page_source:
            failures.append("the password shows in a page")
        edit("</secure-daemon-parameters>",
             "<subject-authorization subject=\"SECOND.x\" publish=\"no\" subscribe=\"yes\"/>"
             "</secure-daemon-parameters>")
        wait_for("the second subject in force", lambda d: d.find_elements(By.ID, "xml_config") and
                 "SECOND.x" in document())
        settle("second edit", "xml_second_edit.png")
    b.finish()


if __name__ == "__main__":
    main()
