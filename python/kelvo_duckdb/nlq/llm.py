"""The built-in text-generation function over the Anthropic Messages interface. The client
library is imported when an adapter is built, never when the package is."""

__all__ = ["anthropic_generate_fn", "AnthropicGenerationError"]


class AnthropicGenerationError(Exception):
    """The service answered, but with nothing usable: a refusal or a cut-off reply."""

    def __init__(self, message, stop_reason=None, stop_details=None, partial_text=""):
        super().__init__(message)
        self.stop_reason = stop_reason
        self.stop_details = stop_details
        self.partial_text = partial_text


def anthropic_generate_fn(model="claude-sonnet-5", api_key=None, max_tokens=8000):
    """A function from prompt text to reply text over one client; ValueError when the client
    finds no key, in `api_key` or the environment."""
    try:
        import anthropic
    except ImportError as exc:
        raise ImportError("anthropic_generate_fn requires the 'anthropic' package. Install it with "
                          "`pip install kelvo-duckdb[nlq]` or `pip install anthropic`.") from exc
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()
    if all(getattr(client, name, None) is None for name in ("api_key", "auth_token", "credentials")):
        # Every request would fail the same way: a setting to fix once, not an attempt to retry.
        raise ValueError("anthropic_generate_fn has no API key: pass api_key=... or set ANTHROPIC_API_KEY in the "
                         "environment (for a local try without the service, see \"Questions in plain language\" in "
                         "the README)")

    def _generate(prompt):
        response = client.messages.create(model=model, max_tokens=max_tokens,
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
