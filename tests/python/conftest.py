"""Shared fixtures: the module, the simulated desktop it drives and the CPU
device behind its CUDA driver."""

import pytest

import _rust_core
from cudasim import CUDASIM
from simdesktop import SIM
from tinylocate_models import settled


@pytest.fixture
def sim():
    """A fresh simulated desktop for one test."""
    SIM.reset()
    yield SIM
    SIM.reset()


@pytest.fixture
def rc():
    return _rust_core


@pytest.fixture
def device():
    """The CPU device, reset, once the runtimes of exited threads are gone."""
    settled(CUDASIM)
    CUDASIM.reset()
    yield CUDASIM
    CUDASIM.reset()
