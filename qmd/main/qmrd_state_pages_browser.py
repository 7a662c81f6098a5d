#!/usr/bin/python3
"""Watches a neighbour link of a routing daemon in headless Chromium: logs
in over HTTPS, opens the connected neighbours over HTTP, follows a
neighbour's link to its connection statistics (sent on to HTTPS, where the
log-in holds), presses " Reset Statistics " and sees the counters start
again from zero with no reconnect.

Usage: qmrd_state_pages_browser.py <http base url> <https host:port> <user> <password>
                                   <router> <artifact directory>
       qmrd_state_pages_browser.py --only <page url> <artifact directory> <text>
           (opens that one page, which must show <text>: a peer's
           announced texts)

Any alert or console error fails the run. A screenshot of each page is
kept. Exits 0 when every check holds, 1 with the reasons otherwise, 77 when
the browser cannot be started.
"""
import sys

from browser_kit import Browser, Failed
from selenium.webdriver.common.by import By


def only(url, artifacts, shown):
    b = Browser(artifacts, "qmrd-state-only-", self_signed=True, keep_alerts=True)
    with b.steps("state_only_failed.png"):
        b.driver.get(url)
        b.settle(url, "state_only.png")
        if shown not in b.text():
            b.failures.append("%s does not show %r" % (url, shown))
    b.finish()


def main():
    if sys.argv[1:2] == ["--only"]:
        only(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    base, secure, user, password, router, artifacts = sys.argv[1:7]
    b = Browser(artifacts, "qmrd-state-", self_signed=True, keep_alerts=True)
    driver = b.driver

    def number(cell):
        text = driver.find_element(By.ID, cell).text
        return int(text) if text.isdigit() else -1

    with b.steps("state_pages_failed.png"):
        # 1. The log-in: the browser keeps the Basic credentials of the URL
        #    for the HTTPS origin.
        driver.get("https://%s:%s@%s/daemon_parameters" % (user, password, secure))
        b.wait_for("logged in", lambda d: d.find_elements(By.ID, "logout"))
        b.settle("logged in", "state_logged_in.png")
        # 2. The connected neighbours, and a neighbour's statistics.
        driver.get(base + "neighbors_state")
        b.settle("neighbors_state", "state_neighbors.png")
        links = [a for a in driver.find_elements(By.TAG_NAME, "a")
                 if "/router_connection_state?%s:" % router in (a.get_attribute("href") or "")]
        if not links:
            raise Failed("neighbors_state: no statistics link")
        links[0].click()
        b.wait_for("the statistics over HTTPS",
                   lambda d: d.current_url.startswith("https://") and
                   d.find_elements(By.ID, "reset"))
        b.settle("router_connection_state", "state_statistics.png")
        before = number("outmsg")
        if before < 0:
            b.failures.append("router_connection_state: no message count")
        # 3. The reset, and the counters from zero.
        driver.find_element(By.ID, "reset").click()
        b.wait_for("the statistics after the reset",
                   lambda d: d.find_elements(By.ID, "reconnect") and
                   "router_connection_state" in d.current_url)
        b.settle("after the reset", "state_after_reset.png")
        if driver.find_element(By.ID, "reconnect").text != "0":
            b.failures.append("reconnect count %r after the reset"
                              % driver.find_element(By.ID, "reconnect").text)
        after = number("outmsg")
        if after < 0 or after >= max(before, 10):
            b.failures.append("messages out %d before, %d after the reset" % (before, after))
    b.finish()


if __name__ == "__main__":
    main()
