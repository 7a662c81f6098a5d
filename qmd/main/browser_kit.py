"""Headless Chromium for the daemons' page tests.

A test script makes one Browser, walks its steps inside `with
browser.steps(...)` with settle() and wait_for(), and ends with finish().
The exit codes are the tests': 0 when every check holds, 1 with the reasons
printed, 77 when no browser can be started (the test then skips).
"""
import contextlib
import os
import shutil
import sys
import tempfile

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    print("selenium is missing: %s" % e)
    sys.exit(77)

WAIT = 120


class Failed(Exception):
    """A step did not show what it should: the steps end there."""


class Browser:
    def __init__(self, artifacts, prefix, self_signed=True, keep_alerts=False):
        os.makedirs(artifacts, exist_ok=True)
        self.artifacts = artifacts
        self.failures = []
        self.profile = tempfile.mkdtemp(prefix=prefix)
        options = Options()
        arguments = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--user-data-dir=" + self.profile]
        if self_signed:
            # The daemon's certificate is its own self-signed one, accepted
            # for this run only.
            arguments.append("--ignore-certificate-errors")
        for a in arguments:
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        if keep_alerts:
            # An alert is never dismissed silently: the run sees it and fails.
            options.set_capability("unhandledPromptBehavior", "ignore")
        try:
            self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                                           options=options)
        except Exception as e:  # no browser on this machine
            shutil.rmtree(self.profile, ignore_errors=True)
            print("cannot start chromium: %s" % e)
            sys.exit(77)
        self.driver.set_page_load_timeout(WAIT)

    def loaded(self):
        WebDriverWait(self.driver, WAIT).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def console_errors(self, what):
        for entry in self.driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                self.failures.append("%s: console: %s" % (what, entry.get("message")))

    def settle(self, what, shot=None):
        """The page has loaded, opened no alert and logged no error."""
        self.loaded()
        # A page that opened an alert carries injected script.
        try:
            text = self.driver.switch_to.alert.text
            raise Failed("%s: an alert opened: %r" % (what, text))
        except NoAlertPresentException:
            pass
        self.console_errors(what)
        if shot:
            self.driver.save_screenshot(os.path.join(self.artifacts, shot))

    def wait_for(self, what, cond):
        # A condition may read the page that a post is replacing.
        try:
            WebDriverWait(self.driver, WAIT,
                          ignored_exceptions=[StaleElementReferenceException]).until(cond)
        except Exception:
            raise Failed("%s (at %s): %s" % (what, self.driver.current_url,
                                              self.driver.page_source[:3000]))

    def follow(self, href, what, shot=None):
        """Clicks the first link whose address ends with `href` and settles
        on the page it opens."""
        links = [a for a in self.driver.find_elements(By.TAG_NAME, "a")
                 if (a.get_attribute("href") or "").endswith(href)]
        if not links:
            raise Failed("%s: no link to %s (at %s)" % (what, href, self.driver.current_url))
        links[0].click()
        self.settle(what, shot)

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    @contextlib.contextmanager
    def steps(self, failed_shot):
        """A failed step ends the steps with a screenshot; anything else
        that goes wrong still closes the browser."""
        try:
            yield
        except Failed as e:
            self.failures.append(str(e))
            try:
                self.driver.save_screenshot(os.path.join(self.artifacts, failed_shot))
            except Exception:
                pass
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.driver is not None:
            self.driver.quit()
            self.driver = None
            shutil.rmtree(self.profile, ignore_errors=True)

    def finish(self):
        self.close()
        for f in self.failures:
            print(f)
        sys.exit(1 if self.failures else 0)
