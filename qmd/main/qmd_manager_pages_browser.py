#!/usr/bin/python3
"""Walks a managed daemon's manager pages in headless Chromium: the general
page (the manager's name carries markup), the subject maps, one map's
entries, a group's counters from a link of that map, and the port map.

Usage: qmd_manager_pages_browser.py <base url> <mapped port> <group> <artifact directory>

Any alert or console error fails the run. A screenshot of each page is
kept. Exits 0 when every check holds, 1 with the reasons otherwise, 77 when
the browser cannot be started.
"""
import sys

from browser_kit import Browser
from selenium.webdriver.common.by import By


def main():
    base, port, group, artifacts = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    b = Browser(artifacts, "qmd-manager-", self_signed=False, keep_alerts=True)
    driver = b.driver
    with b.steps("manager_pages_failed.png"):
        driver.get(base)
        b.settle("general page", "manager_general.png")
        if driver.find_elements(By.CSS_SELECTOR, "img[src=x]"):
            b.failures.append("general page: the manager's name became an image")
        b.follow("/subjectmaps", "subjectmaps", "manager_subjectmaps.png")
        b.follow("/subjectmap_detail?" + port, "subjectmap_detail", "manager_map_detail.png")
        if not driver.find_elements(By.CSS_SELECTOR, "table#entries tr"):
            b.failures.append("subjectmap_detail: no entries")
        b.follow("/group_detail?%s:%s" % (port, group), "group_detail", "manager_group.png")
        if driver.find_element(By.ID, "group").text != group:
            b.failures.append("group_detail: the group %s is not shown" % group)
        # One client listens on a subject of that group.
        if driver.find_element(By.ID, "clients").text != "1":
            b.failures.append("group_detail: clients %r, not 1"
                              % driver.find_element(By.ID, "clients").text)
        b.follow("/portmap", "portmap", "manager_portmap.png")
        if not driver.find_elements(By.CSS_SELECTOR, "tr[id^=portmap-]"):
            b.failures.append("portmap: no rows")
    b.finish()


if __name__ == "__main__":
    main()
