"""Shared fixtures: the module and the simulated desktop it drives."""

import pytest

import _rust_core
from simdesktop import SIM


@pytest.fixture
def sim():
    """A fresh simulated desktop for one test."""
    SIM.reset()
    yield SIM
    SIM.reset()


@pytest.fixture
def rc():
    return _rust_core
