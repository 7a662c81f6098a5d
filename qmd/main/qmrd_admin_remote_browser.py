#!/usr/bin/python3
"""Reaches a daemon's administration from another host in headless Chromium.

Usage: qmrd_admin_remote_browser.py <http url of daemon_parameters> <daemon's host name>
                                    <user> <password> <artifacts>

The daemon announces its HTTPS URL with its host name, which this host
resolves to the daemon's address. The browser opens the form
over HTTP and follows the redirect to HTTPS (the daemon's self-signed
certificate is accepted for this run only), where no administrator may be
added from another host: it prints "refused" and waits for a line on its
standard input (the first administrator is added on the daemon's host
meanwhile). Then it logs in with Basic credentials, sees the form as that
administrator, and logs out, which brings it back to the General
Information page over HTTP. Any alert, any console error, or any step that
does not show what it should fails the run; screenshots are kept in the
artifact directory. Exits 0 when every check holds, 1 with the reasons
otherwise, 77 when the browser cannot be started.
"""
import os
import sys
import tempfile
from urllib.parse import urlsplit, urlunsplit

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    print("selenium is missing: %s" % e)
    sys.exit(77)

WAIT = 120


class Failed(Exception):
    pass


def main():
    url, name, user, password, artifacts = sys.argv[1:6]
    os.makedirs(artifacts, exist_ok=True)
    options = Options()
    profile = tempfile.mkdtemp(prefix="qmrd-remote-browser-")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--ignore-certificate-errors", "--user-data-dir=" + profile):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except Exception as e:  # no browser on this machine
        print("cannot start chromium: %s" % e)
        sys.exit(77)
    failures = []

    def loaded(d):
        return d.execute_script("return document.readyState") == "complete"

    def settle(what, shot):
        WebDriverWait(driver, WAIT).until(loaded)
        # A page that opened an alert carries injected script.
        try:
            text = driver.switch_to.alert.text
            raise Failed("%s: an alert opened: %r" % (what, text))
        except NoAlertPresentException:
            pass
        for entry in driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                failures.append("%s: console: %s" % (what, entry.get("message")))
        driver.save_screenshot(os.path.join(artifacts, shot))

    def wait_for(what, cond):
        try:
            WebDriverWait(driver, WAIT).until(cond)
        except Exception:
            raise Failed("%s (at %s): %s" % (what, driver.current_url,
                                              driver.page_source[:2000]))

    def text():
        return driver.find_element(By.TAG_NAME, "body").text

    try:
        driver.set_page_load_timeout(WAIT)
        # 1. HTTP sends the browser to the announced HTTPS URL, where
        #    another host may not add the first administrator.
        driver.get(url)
        wait_for("refused on HTTPS",
                 lambda d: d.current_url.startswith("https://%s:" % name) and
                 "No administrator is set" in text())
        settle("refused", "remote_refused.png")
        if driver.find_elements(By.ID, "add"):
            failures.append("the administrator form was shown to another host")
        secure = urlsplit(driver.current_url)
        print("refused", flush=True)
        if not sys.stdin.readline():
            raise Failed("no go-ahead after the refusal")
        # 2. The Basic log-in over HTTPS from this host.
        netloc = "%s:%s@%s" % (user, password, secure.netloc)
        driver.get(urlunsplit((secure.scheme, netloc, "/daemon_parameters", "", "")))
        wait_for("the form as the administrator", lambda d: d.find_elements(By.ID, "logout"))
        settle("logged in", "remote_logged_in.png")
        if driver.find_element(By.ID, "user").get_attribute("value") != user:
            failures.append("the form does not show the administrator %r" % user)
        # 3. Log out: the General Information page follows, over HTTP.
        driver.find_element(By.ID, "logout").click()
        wait_for("the General Information page after logout",
                 lambda d: "General Information" in d.title)
        settle("logged out", "remote_logged_out.png")
        if not driver.current_url.startswith("http://%s:" % name):
            failures.append("after logout at %s, not on HTTP" % driver.current_url)
        if password in driver.page_source:
            failures.append("the password shows in a page")
    except Failed as e:
        failures.append(str(e))
        try:
            driver.save_screenshot(os.path.join(artifacts, "remote_failed.png"))
        except Exception:
            pass
    finally:
        driver.quit()
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
