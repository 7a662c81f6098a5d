#!/usr/bin/python3
"""Configures the secure daemon's store through its pages in headless Chromium.

Usage: qmsd_pages_browser.py <https base url> <user> <password> <artifacts> walk|verify

walk: logged in with Basic credentials, the browser adds the users "ops
team" and "<img src=x onerror=alert(1)>" (whose markup must stay text),
sets the first one's password, pastes two certificates
(<artifacts>/walk1.pem, walk2.pem) and views the first, moves the first
up (it changes places with the last) and removes it, authorizes "east.>"
to listen and send, authorizes 127.0.0.1/7600 and makes it the default,
and removes the second user. The rows of the pages go into
<artifacts>/rows.json.
verify: logs in and finds the same rows in the same pages.

Any alert, any console error, or any step that does not show what it
should fails the run; screenshots are kept in the artifact directory.
Exits 0 when every check holds, 1 with the reasons otherwise, 77 when the
browser cannot be started.
"""
import json
import os
import sys
from urllib.parse import urlsplit, urlunsplit

from browser_kit import Browser, By, Failed
from selenium.webdriver.support.ui import Select

MARKUP_USER = "<img src=x onerror=alert(1)>"


def main():
    base, user, password, artifacts, mode = sys.argv[1:6]
    b = Browser(artifacts, "qmsd-pages-browser-", keep_alerts=True)
    driver, failures, settle, wait_for = b.driver, b.failures, b.settle, b.wait_for
    secure = urlsplit(base)
    page_base = urlunsplit((secure.scheme, secure.netloc, "", "", ""))

    def open_page(path, ready):
        driver.get(page_base + path)
        wait_for("the page " + path, lambda d: d.find_elements(By.ID, ready))
        settle("the page " + path)

    def fill(fields):
        for name, value in fields.items():
            element = driver.find_element(By.ID, name)
            element.clear()
            element.send_keys(value)

    def submit(button, what, cond, shot=None):
        driver.find_element(By.ID, button).click()
        wait_for(what, cond)
        settle(what, shot)

    def options(select_id):
        return [o.get_attribute("value") for o in
                driver.find_elements(By.CSS_SELECTOR, "#%s option" % select_id)]

    def choose(select_id, value):
        Select(driver.find_element(By.ID, select_id)).select_by_value(value)

    def boxes(table_id):
        return [i.get_attribute("value") for i in
                driver.find_elements(By.CSS_SELECTOR, "#%s input[type=checkbox]" % table_id)]

    def rows():
        out = {}
        open_page("/sd_edit_users", "users")
        out["users"] = options("users")
        choose("users", "ops team")
        submit("certificates-user", "the certificates of ops team",
               lambda d: d.find_elements(By.ID, "certificates"))
        out["certificates"] = options("certificates")
        open_page("/sd_subjects", "publishable")
        out["publishable"] = boxes("publishable")
        out["subscribable"] = boxes("subscribable")
        open_page("/sd_networks_services", "pairs")
        out["pairs"] = boxes("pairs")
        open_page("/daemon_parameters", "default-pair-form")
        out["default"] = [driver.find_element(By.ID, "default-network").get_attribute("value"),
                          driver.find_element(By.ID, "default-service").get_attribute("value")]
        return out

    with b.steps("sd_failed.png"):
        # The log-in: the browser keeps the credentials for this origin.
        netloc = "%s:%s@%s" % (user, password, secure.netloc)
        driver.get(urlunsplit((secure.scheme, netloc, "/sd_edit_users", "", "")))
        wait_for("the Users page logged in", lambda d: d.find_elements(By.ID, "add-user"))
        settle("users", "sd_users.png")
        for link in ("Users", "Networks and Services", "Subjects"):
            if not driver.find_elements(By.LINK_TEXT, link):
                failures.append("no \"%s\" link in the menu" % link)
        if mode == "walk":
            # 1. The users, one of them named with markup.
            for name in ("ops team", MARKUP_USER):
                fill({"username": name})
                submit("add-user", "user %r listed" % name,
                       lambda d, n=name: n in options("users"))
            settle("users added", "sd_users_added.png")
            # 2. The password of "ops team".
            choose("users", "ops team")
            submit("password-user", "the password form",
                   lambda d: d.find_elements(By.ID, "confirmed_password"))
            if driver.find_element(By.ID, "user-name").text != "ops team":
                failures.append("the password form names %r" %
                                driver.find_element(By.ID, "user-name").text)
            fill({"password": "walk-pw-1", "confirmed_password": "walk-pw-1"})
            submit("set-password", "back on the Users page",
                   lambda d: d.find_elements(By.ID, "users"))
            # 3. Two certificates pasted; the first viewed.
            choose("users", "ops team")
            submit("certificates-user", "the certificates page",
                   lambda d: d.find_elements(By.ID, "add-certificate"))
            for n in (1, 2):
                submit("add-certificate", "the add form",
                       lambda d: d.find_elements(By.ID, "certificate_text"))
                with open(os.path.join(artifacts, "walk%d.pem" % n)) as f:
                    pem = f.read()
                area = driver.find_element(By.ID, "certificate_text")
                driver.execute_script("arguments[0].value = arguments[1];", area, pem)
                submit("add-from-text", "certificate %d listed" % n,
                       lambda d, n=n: len(options("certificates")) == n)
            ids = options("certificates")
            choose("certificates", ids[0])
            submit("view-certificate", "the certificate",
                   lambda d: d.find_elements(By.ID, "issuer"), "sd_certificate.png")
            for cell, want in (("issuer", "/CN=walk1"), ("subject", "/CN=walk1"),
                               ("user-name", "ops team"), ("position", "1")):
                got = driver.find_element(By.ID, cell).text
                if got != want:
                    failures.append("the certificate's %s is %r, not %r" % (cell, got, want))
            if "PRIVATE KEY" in driver.page_source:
                failures.append("a page shows key material")
            submit("back", "back to the certificates",
                   lambda d: d.find_elements(By.ID, "certificates"))
            # 4. The first moved up becomes the last; then removed.
            choose("certificates", ids[0])
            submit("move-up", "the first moved to the end",
                   lambda d: options("certificates") == [ids[1], ids[0]])
            choose("certificates", ids[0])
            submit("remove-certificate", "the certificate removed",
                   lambda d: options("certificates") == [ids[1]], "sd_certificates.png")
            # 5. A subject to listen and send.
            open_page("/sd_subjects", "add-both")
            fill({"subject": "east.>"})
            submit("add-both", "east.> in both lists",
                   lambda d: boxes("publishable") == ["east.>"] and
                   boxes("subscribable") == ["east.>"], "sd_subjects.png")
            # 6. A pair, then the default.
            open_page("/sd_networks_services", "add-pair")
            fill({"network": "127.0.0.1", "service": "7600"})
            submit("add-pair", "the pair listed",
                   lambda d: boxes("pairs") == ["127.0.0.1/7600"], "sd_pairs.png")
            open_page("/daemon_parameters", "set-default")
            fill({"default-network": "127.0.0.1", "default-service": "7600"})
            submit("set-default", "the default shown",
                   lambda d: d.find_element(By.ID, "default-service").get_attribute("value") ==
                   "7600", "sd_default.png")
            # The user named with markup goes again.
            open_page("/sd_edit_users", "users")
            choose("users", MARKUP_USER)
            submit("remove-users", "the user removed",
                   lambda d: d.find_elements(By.ID, "users") and
                   MARKUP_USER not in options("users"))
            seen = rows()
            want = {"users": ["ops team"], "certificates": [ids[1]], "publishable": ["east.>"],
                    "subscribable": ["east.>"], "pairs": ["127.0.0.1/7600"],
                    "default": ["127.0.0.1", "7600"]}
            if seen != want:
                failures.append("the pages show %r, not %r" % (seen, want))
            with open(os.path.join(artifacts, "rows.json"), "w") as f:
                json.dump(seen, f)
        else:
            with open(os.path.join(artifacts, "rows.json")) as f:
                want = json.load(f)
            seen = rows()
            settle("after the restart", "sd_after_restart.png")
            if seen != want:
                failures.append("after the restart the pages show %r, not %r" % (seen, want))
        if "walk-pw-1" in driver.page_source:
            failures.append("the password shows in a page")
    b.finish()


if __name__ == "__main__":
    main()
