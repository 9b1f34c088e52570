"""A real browser against HTTPS: headless Chromium loads a page from one Quarn origin over TLS and
its script, on its own, checks that the page came over h2, makes a cross-origin POST to a
second Quarn origin through a CORS preflight, and echoes text and binary messages over wss://
(the browser offers permessage-deflate). The test reads what the page recorded."""

import http.client
import json
import os
import ssl
import subprocess

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from engine_server import EngineServer

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# Chromium takes long to start on a small, busy machine; the page's own work is short.
BROWSER_WAIT = 90
SERVER_WAIT = 30


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    cert, key = str(directory / "cert.pem"), str(directory / "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True, timeout=SERVER_WAIT)
    return cert, key


@pytest.fixture(scope="module")
def origins(certificate):
    cert, key = certificate
    tls = ("--ssl-certfile", cert, "--ssl-keyfile", key)
    with EngineServer("browser_app:page", *tls, runner=True) as page:
        with EngineServer("browser_app:api", *tls, runner=True,
                          env={"BROWSER_TEST_ORIGIN": origin(page)}) as api:
            yield page, api


def origin(server):
    return f"https://127.0.0.1:{server.port}"


def seen(driver, page, api):
    return (f"the browser's console:\n{driver.get_log('browser')}\n"
            f"the page's server:\n{page.stderr()}{page.log()}\n"
            f"the api's server:\n{api.stderr()}{api.log()}")


@pytest.fixture(scope="module")
def page_results(origins, tmp_path_factory):
    """Loads the page in headless Chromium and returns what its script recorded, and for
    failure messages the browser's console log and both servers' output."""
    page, api = origins
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(program):
            pytest.fail(f"{program} is missing (scripts/setup.sh installs it)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--ignore-certificate-errors",
                 "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-extensions",
                 f"--user-data-dir={tmp_path_factory.mktemp('chromium')}"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        driver.set_page_load_timeout(BROWSER_WAIT)
        driver.get(f"{origin(page)}/?api={origin(api)}")
        try:
            WebDriverWait(driver, BROWSER_WAIT).until(
                lambda d: d.execute_script("return document.body && document.body.dataset.done"))
        except Exception:
            pytest.fail("the page did not finish; " + seen(driver, page, api))
        return json.loads(driver.find_element(By.ID, "results").text), seen(driver, page, api)
    finally:
        driver.quit()


def https_get_json(server, path, cafile):
    """A plain HTTPS client that checks the server's certificate."""
    context = ssl.create_default_context(cafile=cafile)
    conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=context, timeout=SERVER_WAIT)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        assert response.status == 200
        return json.loads(response.read())
    finally:
        conn.close()


def test_the_page_itself_comes_over_h2(page_results):
    results, seen_there = page_results
    assert results["navigation"] == {"protocol": "h2"}, seen_there


def test_a_cross_origin_json_post_passes_its_preflight(page_results, origins, certificate):
    results, seen_there = page_results
    page, api = origins
    assert results["fetch"] == {"status": 200, "seen": {
        "method": "POST", "x_test": "from the page", "origin": origin(page),
        "body": {"greeting": "h\u00e9llo", "numbers": [1, 2.5, -3]},
        "http_version": "2", "scheme": "https"}}, seen_there
    preflights = https_get_json(api, "/preflights", certificate[0])
    assert len(preflights) == 1, preflights
    assert preflights[0]["path"] == "/echo" and preflights[0]["method"] == "POST"
    assert {h.strip() for h in preflights[0]["headers"].split(",")} == {"content-type", "x-test"}


def test_wss_echoes_text_and_binary_with_permessage_deflate(page_results):
    results, seen_there = page_results
    ws = results["websocket"]
    assert "error" not in ws, f"{ws}\n{seen_there}"
    assert ws["scope"]["scheme"] == "wss"
    assert "permessage-deflate" in ws["scope"]["offered"]
    assert ws["extensions"].startswith("permessage-deflate")
    assert ws["textEchoed"] is True
    assert ws["binaryIsArrayBuffer"] is True
    assert bytes(ws["binaryEchoed"]) == bytes(i % 256 for i in range(4096))
    assert ws["close"] == {"code": 1000, "wasClean": True}
