import pytest

import kelvo_duckdb as kd
import shop
from llm_standin import LLMStandin


@pytest.fixture
def shop_model():
    m = shop.fill(shop.declare(kd.Model("shop")))
    yield m
    m.con.close()


@pytest.fixture
def standin(monkeypatch):
    """The language-model stand-in on 127.0.0.1, with the client pointed at it; tests set its
    fixtures."""
    server = LLMStandin()
    monkeypatch.setenv("ANTHROPIC_BASE_URL", server.start())
    monkeypatch.setenv("ANTHROPIC_API_KEY", "test")
    yield server
    server.stop()


@pytest.fixture
def generate(standin):
    pytest.importorskip("anthropic", reason="the client library is the optional 'nlq' extra")
    from kelvo_duckdb.nlq.llm import anthropic_generate_fn

    return anthropic_generate_fn()
