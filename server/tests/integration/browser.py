"""Debian's headless Chromium, driven through chromedriver by Selenium, for
the management page's tests. Loopback only: the browser gets no proxy and
the page names no other site."""
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"


def available():
    return os.access(CHROMEDRIVER, os.X_OK) and os.access(CHROMIUM, os.X_OK)


class Browser:
    """One headless Chromium with a profile of its own, at 1280 x 800 unless
    told otherwise; `zoom` scales the page as the browser's zoom does (at
    1.5 a 1280 x 800 screen holds 853 x 533 CSS pixels)."""

    def __init__(self, width=1280, height=800, zoom=1.0):
        self.profile = tempfile.mkdtemp(prefix="perlane-chromium-")
        self.downloads = os.path.join(self.profile, "downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--no-first-run", "--no-proxy-server",
                         "--disable-background-networking", "--disable-extensions",
                         "--disable-component-update", "--disable-sync", "--lang=fr-FR",
                         f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                         "--hide-scrollbars"):
            options.add_argument(argument)
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # Chromium keeps its caches and certificate store under HOME: the profile's own.
        home = os.path.join(self.profile, "home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
        self.driver.set_window_size(width, height)
        if zoom != 1.0:
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": round(width / zoom), "height": round(height / zoom),
                "deviceScaleFactor": zoom, "mobile": False})
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def open(self, url):
        self.driver.get(url)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait(self, condition, timeout=15, message=""):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(condition, message)

    def wait_visible(self, css, timeout=15):
        return self.wait(expected_conditions.visibility_of_element_located((By.CSS_SELECTOR, css)),
                         timeout, f"{css} not visible")

    def wait_text(self, css, text, timeout=15):
        """Waits until the element's text contains `text`; returns the text."""
        def found(driver):
            for node in driver.find_elements(By.CSS_SELECTOR, css):
                if text in node.text:
                    return node.text
            return False
        return self.wait(found, timeout, f"{css} never showed {text!r}")

    def script(self, code, *args):
        return self.driver.execute_script(code, *args)

    def async_script(self, code, *args):
        """Runs `code` with a `done` callback as its last argument."""
        return self.driver.execute_async_script(code, *args)

    def downloaded(self, name, timeout=15):
        """The text of a downloaded file, once complete."""
        path = os.path.join(self.downloads, name)
        self.wait(lambda d: os.path.exists(path) and os.path.getsize(path) > 0, timeout,
                  f"{name} not downloaded")
        with open(path, encoding="utf-8") as f:
            return f.read()

    def console_errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE"]

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.driver.save_screenshot(path)

    def log_in(self, base, name, password):
        self.open(base + "/")
        self.wait_visible("#login-name").send_keys(name)
        self.find("#login-password").send_keys(password)
        self.find("#login-form button[type=submit]").click()
        self.wait_visible("#view-list")
        self.wait(lambda d: "mutuelle" in self.find("#list-count").text, message="list not loaded")
