#!/usr/bin/python3
"""Walks a daemon's status pages in headless Chromium as an administrator
would: services, a service's detail, its clients, one client's detail, the
hosts, and the subscriptions with "Next" twice.

Usage: qmd_status_pages_browser.py <base url> <service port> <artifact directory>

Any alert (the clients announce texts that would open one if a page let
them through) or console error fails the run. A screenshot of each page is
kept. Exits 0 when every check holds, 1 with the reasons otherwise, 77 when
the browser cannot be started.
"""
import sys

from browser_kit import Browser
from selenium.webdriver.common.by import By


def main():
    base, port, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    b = Browser(artifacts, "qmd-status-", self_signed=False, keep_alerts=True)
    driver = b.driver

    with b.steps("status_pages_failed.png"):
        driver.get(base + "services")
        b.settle("services", "status_services.png")
        b.follow("/service_detail?" + port, "service_detail", "status_service_detail.png")
        b.wait_for("the service's counters",
                   lambda d: d.find_element(By.ID, "out_msgs").text.isdigit())
        b.follow("/clients?" + port, "clients", "status_clients.png")
        rows = driver.find_elements(By.CSS_SELECTOR, "tr[id^=client-]")
        if len(rows) < 4:
            b.failures.append("clients: %d rows" % len(rows))
        # Each hostile description shows as text, none as markup.
        if driver.find_elements(By.CSS_SELECTOR, "table#clients img"):
            b.failures.append("clients: a description became an image")
        links = [a.get_attribute("href") for a in driver.find_elements(By.TAG_NAME, "a")]
        if any(h and h.lower().startswith("javascript") for h in links):
            b.failures.append("clients: a javascript link")
        detail = driver.find_element(By.CSS_SELECTOR, "a[href*='client_detail?']")
        detail.click()
        b.settle("client_detail", "status_client_detail.png")
        driver.back()
        driver.back()
        b.settle("back at service_detail")
        b.follow("/hosts?" + port, "hosts", "status_hosts.png")
        driver.back()
        b.settle("back at service_detail (2)")
        b.follow("/subs?" + port, "subs", "status_subs.png")
        seen = []
        for page in range(3):
            lines = driver.find_element(By.ID, "subs").text
            seen.append(lines)
            driver.find_element(By.ID, "next").click()
            b.settle("subs after Next %d" % (page + 1), "status_subs_next%d.png" % (page + 1))
        if len(set(seen)) != len(seen):
            b.failures.append("subs: Next showed a page again")
        if "No subscriptions." not in driver.find_element(By.ID, "subs").text:
            b.failures.append("subs: the listing did not end after three pages")
    b.finish()


if __name__ == "__main__":
    main()
