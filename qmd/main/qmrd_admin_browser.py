#!/usr/bin/python3
"""Adds the first administrator of a daemon in headless Chromium, logs in, logs out.

Usage: qmrd_admin_browser.py <http url of daemon_parameters> <user> <password> <artifacts>

The browser opens the administrator form over HTTP, follows the redirect
to HTTPS (the daemon's self-signed certificate is accepted for this run
only), adds the administrator with the form, logs in with Basic
credentials, sees the form as that administrator, adds a second one who
is refused while the first works, and logs out. Any alert,
any console error, or any step that does not show what it should fails
the run; screenshots are kept in the artifact directory. Exits 0 when
every check holds, 1 with the reasons otherwise, 77 when the browser
cannot be started.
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
    url, user, password, artifacts = sys.argv[1:5]
    os.makedirs(artifacts, exist_ok=True)
    options = Options()
    profile = tempfile.mkdtemp(prefix="qmrd-browser-")
    # The daemon's certificate is its own self-signed one.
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
        # 1. The form over HTTP is sent to HTTPS, where this host may add
        #    the first administrator without a log-in.
        driver.get(url)
        wait_for("redirected to the HTTPS form",
                 lambda d: d.current_url.startswith("https://") and
                 d.find_elements(By.ID, "add"))
        settle("the form", "admin_form.png")
        if driver.find_elements(By.ID, "logout"):
            failures.append("a logout link before any log-in")
        secure = urlsplit(driver.current_url)
        # 2. The first administrator, through the form.
        driver.find_element(By.ID, "user").clear()
        driver.find_element(By.ID, "user").send_keys(user)
        driver.find_element(By.ID, "pass1").send_keys(password)
        driver.find_element(By.ID, "pass2").send_keys(password)
        driver.find_element(By.ID, "add").click()
        wait_for("the administrator added", lambda d: d.find_elements(By.ID, "updated"))
        settle("administrator added", "admin_added.png")
        # 3. The form now asks for the log-in; the browser gives the Basic
        #    credentials of the URL.
        netloc = "%s:%s@%s" % (user, password, secure.netloc)
        driver.get(urlunsplit((secure.scheme, netloc, "/daemon_parameters", "", "")))
        wait_for("the form as the administrator", lambda d: d.find_elements(By.ID, "logout"))
        settle("logged in", "admin_logged_in.png")
        if driver.find_element(By.ID, "user").get_attribute("value") != user:
            failures.append("the form does not show the administrator %r" % user)
        if driver.find_elements(By.CSS_SELECTOR, "input[type=password][value]:not([value=''])"):
            failures.append("a password came back into the form")
        # 4. A second administrator, added by the first, is refused while
        #    the first one works.
        driver.find_element(By.ID, "user").clear()
        driver.find_element(By.ID, "user").send_keys("second")
        driver.find_element(By.ID, "pass1").send_keys(password)
        driver.find_element(By.ID, "pass2").send_keys(password)
        driver.find_element(By.ID, "add").click()
        wait_for("the second administrator added", lambda d: d.find_elements(By.ID, "updated"))
        settle("second administrator added", "admin_second_added.png")
        netloc2 = "second:%s@%s" % (password, secure.netloc)
        driver.get(urlunsplit((secure.scheme, netloc2, "/daemon_parameters", "", "")))
        wait_for("the second administrator refused",
                 lambda d: "is currently logged in" in text())
        settle("second administrator refused", "admin_second_refused.png")
        if driver.find_elements(By.ID, "logout"):
            failures.append("the second administrator got in while the first works")
        driver.get(urlunsplit((secure.scheme, netloc, "/daemon_parameters", "", "")))
        wait_for("the form as the first administrator again",
                 lambda d: d.find_elements(By.ID, "logout"))
        # 5. Log out: the General Information page follows.
        driver.find_element(By.ID, "logout").click()
        wait_for("the General Information page after logout",
                 lambda d: "General Information" in d.title)
        settle("logged out", "admin_logged_out.png")
        if password in driver.page_source:
            failures.append("the password shows in a page")
    except Failed as e:
        failures.append(str(e))
        try:
            driver.save_screenshot(os.path.join(artifacts, "admin_failed.png"))
        except Exception:
            pass
    finally:
        driver.quit()
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
