#!/usr/bin/python3
"""Configures a router of qmrd through its pages in headless Chromium.

Usage: qmrd_pages_browser.py <http base url> <user> <password> <artifacts> configure|verify

configure: the browser opens the administrator form over HTTP, follows the
redirect to HTTPS, adds the administrator, logs in with Basic credentials
and, from the Routers page on, adds router "ra", an active, a passive, a
seek-any and an accept-any neighbour, the local networks "east" and
"west", imports and exports "east.prices.>" and imports "east.news" on
"east"; then removes the passive neighbour, "west" and the import of
"east.news". The rows of the three pages go into <artifacts>/rows.json.
verify: logs in and finds the same rows in the same pages.

Any alert, any console error, or any step that does not show what it
should fails the run; screenshots are kept in the artifact directory.
Exits 0 when every check holds, 1 with the reasons otherwise, 77 when the
browser cannot be started.
"""
import json
import os
import re
import sys
from urllib.parse import urlsplit, urlunsplit

from browser_kit import Browser, By


PAGES = ("/neighbors?ra:A", "/local_networks?ra", "/subjects_exchange?ra:east")


def main():
    base, user, password, artifacts, mode = sys.argv[1:6]
    b = Browser(artifacts, "qmrd-pages-browser-", keep_alerts=True)
    driver, failures, settle, wait_for = b.driver, b.failures, b.settle, b.wait_for

    def has_row(css, text):
        return lambda d: any(text in r.text for r in d.find_elements(By.CSS_SELECTOR, css))

    def fill(fields):
        for name, value in fields.items():
            element = driver.find_element(By.ID, name)
            element.clear()
            element.send_keys(value)

    def submit(button, what, cond):
        driver.find_element(By.ID, button).click()
        wait_for(what, cond)
        settle(what)

    def rows():
        out = {}
        for page in PAGES:
            driver.get(secure_base + page)
            wait_for("the page " + page, lambda d: d.find_elements(By.CSS_SELECTOR, "form"))
            settle("the page " + page)
            # A slot's number is handed out anew at each start: not compared.
            out[page] = [re.sub(r" \(#\d+\)", "", r.text) for r in driver.find_elements(
                By.CSS_SELECTOR, "tr.neighbor, tr.lan, tr.import, tr.export")]
        return out

    secure_base = None
    with b.steps("pages_failed.png"):
        # The Routers page over HTTP goes to HTTPS.
        driver.get(base + "routers")
        wait_for("redirected to HTTPS", lambda d: d.current_url.startswith("https://"))
        secure = urlsplit(driver.current_url)
        if mode == "verify":
            # With an administrator the page first asks for the log-in (401).
            driver.get_log("browser")
        if mode == "configure":
            # The first administrator, from this host without a log-in.
            driver.get(urlunsplit((secure.scheme, secure.netloc, "/daemon_parameters", "", "")))
            wait_for("the administrator form", lambda d: d.find_elements(By.ID, "add"))
            fill({"user": user, "pass1": password, "pass2": password})
            submit("add", "the administrator added", lambda d: d.find_elements(By.ID, "updated"))
        # The log-in: the browser keeps the credentials for this origin.
        netloc = "%s:%s@%s" % (user, password, secure.netloc)
        driver.get(urlunsplit((secure.scheme, netloc, "/routers", "", "")))
        wait_for("the Routers page logged in", lambda d: d.find_elements(By.ID, "logout"))
        settle("routers", "pages_routers.png")
        secure_base = urlunsplit((secure.scheme, secure.netloc, "", "", ""))
        if mode == "configure":
            # 1. Router "ra".
            fill({"router_name": "ra"})
            submit("add-router", "router ra listed", has_row("tr.router", "ra"))
            # 2. Its neighbours, from the link of its row.
            driver.find_element(By.CSS_SELECTOR, "a[href='/neighbors?ra:A']").click()
            wait_for("the active form", lambda d: d.find_elements(By.NAME, "active"))
            fill({"neighbor_name": "rb", "host_name": "127.0.0.1", "remote_port": "7001",
                  "local_port": "7002", "cost": "5"})
            driver.find_element(By.ID, "conn_compr").click()
            submit("add-neighbor", "active neighbour rb", has_row("tr.neighbor", "rb"))
            driver.find_element(By.ID, "kind-p").click()
            wait_for("the passive form", lambda d: d.find_elements(By.NAME, "passive"))
            fill({"neighbor_name": "rc", "local_port": "7004"})
            submit("add-neighbor", "passive neighbour rc", has_row("tr.neighbor", "rc"))
            driver.find_element(By.ID, "kind-sa").click()
            wait_for("the seek-any form", lambda d: d.find_elements(By.NAME, "any"))
            fill({"host_name": "10.0.0.7", "remote_port": "7005", "cost": "2"})
            submit("add-neighbor", "seek-any neighbour", has_row("tr.neighbor", "10.0.0.7"))
            driver.find_element(By.ID, "kind-aa").click()
            wait_for("the accept-any form", lambda d: d.find_elements(By.NAME, "any_neighbor"))
            fill({"any_port": "7006", "cost": "3"})
            submit("add-neighbor", "accept-any", has_row("tr.neighbor", "7006"))
            settle("neighbours", "pages_neighbors.png")
            # 3. Local networks "east" and "west".
            driver.get(secure_base + "/local_networks?ra")
            for lan, service in (("east", "7522"), ("west", "7523")):
                wait_for("the local network form", lambda d: d.find_elements(By.ID, "add-lan"))
                fill({"network_name": lan, "service": service})
                submit("add-lan", "local network " + lan, has_row("tr.lan", lan))
            # 4. Subjects of "east", from its link.
            driver.find_element(By.LINK_TEXT, "east").click()
            wait_for("the subjects page", lambda d: d.find_elements(By.ID, "import-export"))
            fill({"subject": "east.prices.>", "weight": "7"})
            submit("import-export", "east.prices.> both ways",
                   lambda d: has_row("tr.import", "east.prices.>")(d) and
                   has_row("tr.export", "east.prices.>")(d))
            fill({"subject": "east.news"})
            submit("import", "east.news imported", has_row("tr.import", "east.news"))
            if has_row("tr.export", "east.news")(driver):
                failures.append("east.news exported by the Import button")
            # 5. Removals: the import of east.news, "west", the passive rc.
            driver.find_element(By.CSS_SELECTOR, "tr.import input[value='east.news']").click()
            submit("remove-subjects", "east.news removed",
                   lambda d: not has_row("tr.import", "east.news")(d))
            settle("subjects", "pages_subjects.png")
            driver.get(secure_base + "/local_networks?ra")
            wait_for("the local networks", lambda d: d.find_elements(By.ID, "remove-lans"))
            driver.find_element(By.CSS_SELECTOR, "tr.lan input[value='west']").click()
            submit("remove-lans", "west removed", lambda d: not has_row("tr.lan", "west")(d))
            settle("local networks", "pages_local_networks.png")
            driver.get(secure_base + "/neighbors?ra:A")
            wait_for("the neighbours", lambda d: d.find_elements(By.ID, "remove-neighbors"))
            driver.find_element(By.CSS_SELECTOR, "tr.neighbor input[value='rc']").click()
            submit("remove-neighbors", "rc removed",
                   lambda d: not has_row("tr.neighbor", "rc")(d))
            seen = rows()
            want = {PAGES[0]: 3, PAGES[1]: 1, PAGES[2]: 2}
            for page, n in want.items():
                if len(seen[page]) != n:
                    failures.append("%s shows %d rows, not %d: %r" % (page, len(seen[page]), n,
                                                                       seen[page]))
            with open(os.path.join(artifacts, "rows.json"), "w") as f:
                json.dump(seen, f)
        else:
            with open(os.path.join(artifacts, "rows.json")) as f:
                want = json.load(f)
            seen = rows()
            if seen != want:
                failures.append("after the restart: %r, before: %r" % (seen, want))
            driver.get(secure_base + "/neighbors?ra:A")
            settle("neighbours after the restart", "pages_restarted.png")
        if password in driver.page_source:
            failures.append("the password shows in a page")
    b.finish()


if __name__ == "__main__":
    main()
