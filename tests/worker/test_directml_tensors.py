# SPDX-License-Identifier: MIT
"""gpushim's test for tensors on a DirectML device (torch-directml's "privateuseone" type)."""
from types import SimpleNamespace

import gpushim
import pytest
import torch


@pytest.mark.parametrize("tensor, expected", [
    (torch.zeros(2), False),
    (torch.zeros(2, device="meta"), False),
    (SimpleNamespace(device=torch.device("cuda")), False),
    (SimpleNamespace(device=torch.device("mps")), False),
    (SimpleNamespace(device=torch.device("privateuseone", 0)), True),
])
def test_is_directml(tensor, expected):
    assert gpushim.is_directml(tensor) is expected
