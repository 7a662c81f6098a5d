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
import sys
from urllib.parse import urlsplit, urlunsplit

from browser_kit import Browser, By


def main():
    url, user, password, artifacts = sys.argv[1:5]
    b = Browser(artifacts, "qmrd-browser-")
    driver, failures, settle, wait_for, text = b.driver, b.failures, b.settle, b.wait_for, b.text

    with b.steps("admin_failed.png"):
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
    b.finish()


if __name__ == "__main__":
    main()
