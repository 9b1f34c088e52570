import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from native_server import BINARY, NativeServer  # noqa: E402


@pytest.fixture
def native_server():
    if not os.path.exists(BINARY):
        pytest.fail(f"{BINARY} is not built")
    with NativeServer() as server:
        yield server
