"""The built-in text-generation function over the Anthropic Messages interface. The client
library is imported when an adapter first sends a prompt (or when it is built, where only the
client can tell whether a key is at hand), never when the package is."""

import threading

__all__ = ["anthropic_generate_fn", "AnthropicGenerationError"]


class AnthropicGenerationError(Exception):
    """The service answered, but with nothing usable: a refusal or a cut-off reply."""

    def __init__(self, message, stop_reason=None, stop_details=None, partial_text=""):
        super().__init__(message)
        self.stop_reason = stop_reason
        self.stop_details = stop_details
        self.partial_text = partial_text


def _client_module():
    try:
        import anthropic
    except ImportError as exc:
        raise ImportError(_MISSING) from exc
    return anthropic


_MISSING = ("anthropic_generate_fn requires the 'anthropic' package. Install it with `pip install kelvo-duckdb[nlq]` "
            "or `pip install anthropic`.")
_NO_KEY = ("anthropic_generate_fn has no API key: pass api_key=... or set ANTHROPIC_API_KEY in the environment (for a "
           "local try without the service, see \"Questions in plain language\" in the README)")


def _make_client(api_key):
    anthropic = _client_module()
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()
    if all(getattr(client, name, None) is None for name in ("api_key", "auth_token", "credentials")):
        # Every request would fail the same way: a setting to fix once, not an attempt to retry.
        raise ValueError(_NO_KEY)
    return client


def anthropic_generate_fn(model="claude-sonnet-5", api_key=None, max_tokens=8000):
    """A function from prompt text to reply text over one client; ImportError without the client
    library and ValueError when the client finds no key, in `api_key` or the environment, both
    here. With a key at hand (`api_key`, ANTHROPIC_API_KEY or ANTHROPIC_AUTH_TOKEN) the library is
    imported, and the client made, when the first prompt is sent: building an adapter that never
    sends one (a module that builds it at import, read by the isolated child) costs nothing."""
    import importlib.util
    import os

    try:
        found = importlib.util.find_spec("anthropic") is not None
    except (ImportError, ValueError):
        found = False
    if not found:
        _client_module()  # the install hint, with the import's own failure as its cause
    clients = []
    lock = threading.Lock()
    if not (api_key or os.environ.get("ANTHROPIC_API_KEY") or os.environ.get("ANTHROPIC_AUTH_TOKEN")):
        # Whether the client finds a key elsewhere, only the client can tell.
        clients.append(_make_client(api_key))

    def _client():
        with lock:
            if not clients:
                clients.append(_make_client(api_key))
            return clients[0]

    def _generate(prompt):
        response = _client().messages.create(model=model, max_tokens=max_tokens,
                                             messages=[{"role": "user", "content": prompt}])
        text = "".join(block.text for block in response.content if getattr(block, "type", None) == "text")
        if response.stop_reason == "refusal":
            raise AnthropicGenerationError("the model declined to answer this question",
                                           stop_reason=response.stop_reason,
                                           stop_details=getattr(response, "stop_details", None), partial_text=text)
        if response.stop_reason == "max_tokens":
            raise AnthropicGenerationError(
                "the generated query hit the " + str(max_tokens) + "-token cap before it was complete -- try a higher "
                "max_tokens, or a simpler/narrower question", stop_reason=response.stop_reason, partial_text=text)
        return text

    return _generate
