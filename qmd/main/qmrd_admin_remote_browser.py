#!/usr/bin/python3
"""Reaches a daemon's administration from another host in headless Chromium.

Usage: qmrd_admin_remote_browser.py <http url of daemon_parameters> <daemon's host name>
                                    <user> <password> <artifacts>

The daemon announces its HTTPS URL with its host name, which this host
resolves to the daemon's address; its redirects name it as the browser
did (here by its address). The browser opens the form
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
import sys
from urllib.parse import urlsplit, urlunsplit

from browser_kit import Browser, By, Failed


def main():
    url, name, user, password, artifacts = sys.argv[1:6]
    # The redirects keep the host the browser asked for; the name is only
    # what the daemon announces.
    asked = urlsplit(url).hostname or name
    b = Browser(artifacts, "qmrd-remote-browser-")
    driver, failures, settle, wait_for, text = b.driver, b.failures, b.settle, b.wait_for, b.text

    with b.steps("remote_failed.png"):
        # 1. HTTP sends the browser to HTTPS on the same host, where
        #    another host may not add the first administrator.
        driver.get(url)
        wait_for("refused on HTTPS",
                 lambda d: d.current_url.startswith("https://%s:" % asked) and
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
        if not driver.current_url.startswith("http://%s:" % asked):
            failures.append("after logout at %s, not on HTTP" % driver.current_url)
        if password in driver.page_source:
            failures.append("the password shows in a page")
    b.finish()


if __name__ == "__main__":
    main()
