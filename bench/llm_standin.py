"""A local stand-in for the language-model service, speaking its Messages protocol on
127.0.0.1, for tests and benchmarks of the natural-language front end.

It answers from fixtures: a question maps to a list of replies in order. A one-shot prompt
without a failed attempt gets the first; each prompt holding "# That attempt failed", and each
agent turn, gets the next. A reply is a text, or a dict of markers:
  {"text": ..., "thinking": ..., "stop": "refusal" | "max_tokens"}
("thinking" puts a thinking block before the text). A question without a fixture, and one whose
replies ran out, gets text without code. Every request is recorded with the stand-in's own
handling time, so a benchmark can subtract the service from what it measures.

For a local try without the service, run it on its own:
  .venv/bin/python bench/llm_standin.py [--port N] [--fixtures FILE]
It answers each question of the worked examples shipped with the package with that example's code
(FILE, a JSON object from question to a list of replies, adds or replaces some), prints the two
settings that point the client at it, and serves until interrupted.
"""

import argparse
import http.server
import json
import os
import threading
import time

RETRY_MARKER = "# That attempt failed"
_ONE_SHOT_QUESTION = "# Your question\n\n"
_AGENT_QUESTION = "Question: "
NO_CODE_REPLY = "I cannot tell which part of the schema answers that."


def question_of(prompt):
    """The question a prompt asks: after the one-shot heading, else the agent's Question line."""
    at = prompt.find(_ONE_SHOT_QUESTION)
    if at >= 0:
        rest = prompt[at + len(_ONE_SHOT_QUESTION):]
        end = rest.find("\n\n# Your code")
        return rest if end < 0 else rest[:end]
    for line in prompt.splitlines():
        if line.startswith(_AGENT_QUESTION):
            return line[len(_AGENT_QUESTION):]
    return None


def _bearer(value):
    # This client release sends its key as a bearer token rather than in x-api-key.
    return value[len("Bearer "):] if value and value.startswith("Bearer ") else None


class LLMStandin:
    """A threaded HTTP server; `start()` returns the base URL to give the client."""

    def __init__(self, fixtures=None, api_key="test"):
        self.fixtures = dict(fixtures or {})
        self.api_key = api_key
        self.requests = []  # (request body, handling seconds)
        self._cursor = {}
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    @property
    def handling_seconds(self):
        return sum(seconds for _, seconds in self.requests)

    def prompts(self):
        return [body["messages"][0]["content"] for body, _ in self.requests]

    def _reply_for(self, prompt):
        question = question_of(prompt)
        replies = self.fixtures.get(question)
        if replies is None:
            return NO_CODE_REPLY
        with self._lock:
            one_shot = _ONE_SHOT_QUESTION in prompt
            if one_shot and RETRY_MARKER not in prompt:
                index = 0
            else:
                index = self._cursor.get(question, -1) + 1
            self._cursor[question] = index
        return replies[index] if index < len(replies) else NO_CODE_REPLY

    def _message(self, body, reply):
        marks = {"text": reply} if isinstance(reply, str) else dict(reply)
        content = []
        if marks.get("thinking"):
            content.append({"type": "thinking", "thinking": marks["thinking"], "signature": "standin"})
        stop = marks.get("stop", "end_turn")
        stop_details = None
        if stop == "refusal":
            stop_details = {"type": "refusal", "category": "cyber", "explanation": "declined by the stand-in"}
        elif marks.get("text"):
            content.append({"type": "text", "text": marks["text"]})
        return {
            "id": "msg_standin_" + str(len(self.requests)), "type": "message", "role": "assistant",
            "model": body.get("model", ""), "content": content, "stop_reason": stop, "stop_sequence": None,
            "stop_details": stop_details, "usage": {"input_tokens": len(body["messages"][0]["content"]) // 4,
                                                    "output_tokens": len(marks.get("text") or "") // 4}
        }

    def start(self, port=0):
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # Without TCP_NODELAY every reply waits for the client's delayed ACK (~40 ms).
            disable_nagle_algorithm = True
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, payload):
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                began = time.perf_counter()
                body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))) or b"{}")
                if self.path.split("?")[0] != "/v1/messages":
                    self._send(404, {"type": "error", "error": {"type": "not_found_error", "message": self.path}})
                    return
                if standin.api_key not in (self.headers.get("x-api-key"), _bearer(self.headers.get("authorization"))):
                    self._send(401, {"type": "error",
                                     "error": {"type": "authentication_error", "message": "invalid x-api-key"}})
                    return
                payload = standin._message(body, standin._reply_for(body["messages"][0]["content"]))
                standin.requests.append((body, time.perf_counter() - began))
                self._send(200, payload)

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="llm-standin", daemon=True)
        self._thread.start()
        return "http://127.0.0.1:" + str(self._server.server_address[1])

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None


def fixtures_from_examples():
    """The shipped worked examples as fixtures: each question answered with its example's code."""
    from kelvo_duckdb.nlq.cli import _CORPUS_EXAMPLE

    base = os.path.dirname(_CORPUS_EXAMPLE)
    with open(_CORPUS_EXAMPLE) as f:
        corpus = json.load(f)
    out = {}
    for suite, entries in corpus.items():
        if suite.startswith("_"):
            continue
        for entry in entries:
            with open(os.path.join(base, entry["file"])) as f:
                out[entry["question"]] = ["```python\n" + f.read() + "```"]
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description="A local stand-in for the language-model service.")
    parser.add_argument("--port", type=int, default=0, help="Port on 127.0.0.1; by default any free one.")
    parser.add_argument("--fixtures", metavar="FILE", help="JSON object from question to a list of replies.")
    args = parser.parse_args(argv)
    fixtures = fixtures_from_examples()
    if args.fixtures:
        with open(args.fixtures) as f:
            fixtures.update(json.load(f))
    standin = LLMStandin(fixtures)
    url = standin.start(args.port)
    print("export ANTHROPIC_BASE_URL=" + url + " ANTHROPIC_API_KEY=" + standin.api_key, flush=True)
    try:
        standin._thread.join()
    except KeyboardInterrupt:
        pass
    finally:
        standin.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
