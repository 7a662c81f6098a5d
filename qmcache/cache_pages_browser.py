#!/usr/bin/python3
"""The cache's pages in headless Chromium.

Usage: cache_pages_browser.py <https base url> <flag file> <artifacts> <kit directory>

Over HTTPS (no administrator yet, so this host needs no log-in; the
cache's self-signed certificate is accepted for this run only) the browser
adds "prices.*" for merge, sets the cache running, then creates <flag file> so the test starts
publishing, expands the subject once data arrived (one learned subject is
"prices.<script>..." with a script value), opens the stored message, edits
the XML text area to add a subject and presses Apply. Any alert (script ran),
any console error, or a step that does not show what it should fails the
run; a screenshot of each page is kept in the artifact directory. Exits 0
when every check holds, 1 with the reasons otherwise, 77 when the browser
cannot be started.
"""
import sys

sys.path.insert(0, sys.argv[4] if len(sys.argv) > 4 else ".")

from browser_kit import Browser, By, Failed  # noqa: E402


def main():
    base, flag, artifacts = sys.argv[1:4]
    b = Browser(artifacts, "qmcache-browser-", keep_alerts=True)
    driver, failures, settle, wait_for = b.driver, b.failures, b.settle, b.wait_for

    with b.steps("cache_failed.png"):
        # 1. The subjects page; "prices.*" added for merge.
        driver.get(base + "subjects")
        wait_for("the subjects page", lambda d: d.find_elements(By.ID, "subject"))
        settle("subjects", "cache_subjects.png")
        driver.find_element(By.ID, "subject").send_keys("prices.*")
        driver.find_element(By.ID, "add_merge").click()
        wait_for("prices.* listed", lambda d: "prices.*" in d.page_source
                 and d.find_elements(By.ID, "subject"))
        settle("subject added", "cache_subject_added.png")
        if "merge" not in b.text():
            failures.append("prices.* is not shown for merge")
        # 2. Running: the state page's button.
        driver.get(base + "state")
        wait_for("the state page", lambda d: d.find_elements(By.ID, "change_state"))
        driver.find_element(By.ID, "change_state").click()
        wait_for("running", lambda d: "is <b>running</b>" in d.page_source)
        settle("running", "cache_running.png")
        open(flag, "w").close()
        # 3. Expanded once data arrived: the learned subjects, escaped.
        def expanded(d):
            d.get(base + "subjects?prices.%2A")
            return "minus_img" in d.page_source and "prices.ibm" in d.page_source \
                and "prices.<b>" in b.text()
        wait_for("the learned subjects", expanded)
        settle("expanded", "cache_expanded.png")
        # 4. The stored message: the script value shown as text.
        driver.find_element(By.LINK_TEXT, "prices.ibm").click()
        wait_for("the message", lambda d: "Message Information" in d.title)
        settle("message", "cache_message.png")
        if "<script>alert(1)</script>" not in b.text():
            failures.append("the stored script value is not shown as text: %r" % b.text()[:600])
        # 5. The XML document edited in its text area and applied.
        driver.get(base + "xmlconfig")
        wait_for("the document", lambda d: d.find_elements(By.ID, "xml_config"))
        settle("document", "cache_xml.png")
        area = driver.find_element(By.ID, "xml_config")
        text = area.get_attribute("value")
        marker = "</qmcache-parameters>"
        if marker not in text:
            raise Failed("not the cache's document: %r" % text[:500])
        driver.execute_script(
            "arguments[0].value = arguments[1];", area,
            text.replace(marker,
                         '<last-value-cache subject="browser.x" mode="replace"/>' + marker, 1))
        driver.find_element(By.ID, "xml_apply").click()
        wait_for("the document in force",
                 lambda d: d.find_elements(By.ID, "xml_config") and
                 "browser.x" in d.find_element(By.ID, "xml_config").get_attribute("value"))
        settle("document applied", "cache_xml_applied.png")
    b.finish()


if __name__ == "__main__":
    main()
