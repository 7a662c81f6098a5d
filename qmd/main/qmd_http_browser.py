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
import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    print("selenium is missing: %s" % e)
    sys.exit(77)


def main():
    url, host, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    options = Options()
    profile = tempfile.mkdtemp(prefix="qmd-browser-")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--user-data-dir=" + profile):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except Exception as e:  # no browser on this machine
        print("cannot start chromium: %s" % e)
        sys.exit(77)
    failures = []
    try:
        driver.set_page_load_timeout(120)
        driver.get(url)
        WebDriverWait(driver, 120).until(
            lambda d: d.execute_script("return document.readyState") == "complete")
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
        for entry in driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                failures.append("console: %s" % entry.get("message"))
        os.makedirs(artifacts, exist_ok=True)
        driver.save_screenshot(os.path.join(artifacts, "general_information.png"))
    finally:
        driver.quit()
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
