"""One question to one answer: prompt, generate, extract, run, and retry with the failure."""

import dataclasses
import re

from .corpus import _DEFAULT_EMBEDDING_MODEL, select_few_shot_examples
from .error_translation import translate_error
from .sandbox import (IsolationError, SandboxExecutionError, SandboxViolation, check_isolated_road, execute_kelvo_code,
                      execute_kelvo_code_isolated)
from .schema import serialize_model_schema

__all__ = ["answer_question", "NLQResult", "NLQGenerationError", "build_prompt", "build_retry_prompt"]


@dataclasses.dataclass
class NLQResult:
    question: str
    code: str
    result: object
    attempts: int
    examples_used: list = dataclasses.field(default_factory=list)


class NLQGenerationError(Exception):

    def __init__(self, message, last_code="", last_error=""):
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error


_SYSTEM_INSTRUCTIONS = (
    "You translate a natural-language question into Kelvo query code that answers it, against the exact schema "
    "given below.\n"
    "\n"
    "Rules for the code you write:\n"
    "- Do not write any `import` statement. Every name you need -- every Concept listed below, plus the "
    "query-building functions used in the examples (select, where, count, sum, per, top, desc, asc, and so on) -- "
    "is already defined; using an import will cause your answer to be rejected.\n"
    "- Reference concepts and their properties/relationships exactly as named in the schema (e.g. `Nation.name`, "
    "`Customer.nation`) -- do not invent names that aren't listed.\n"
    "- This is read-only: never call `.define(`, `.require(`, `.new(`, or anything that would create or modify "
    "data. You are answering a question about existing data, not changing it.\n"
    "- End your code by assigning the final, materialized answer to a variable named `result`, calling "
    "`.to_dict()` on your query's last step (e.g. `result = select(...).where(...).to_dict()`). A query object on "
    "its own, with nothing assigned to `result`, will not produce an answer.\n"
    "- Output only the code, nothing else.\n")

_EXAMPLES_NOTE = (
    "(These show the query-building style and the .to_dict()/.to_df() materialization step. They still contain "
    "their own `import` statements from vesk's benchmark suite -- do not copy those; every name is already in scope "
    "for you.)\n")
_HISTORY_NOTE = (
    "(Each of your own previous questions in this same conversation, and the code that answered it. A follow-up "
    "like \"now show only the top 3\" refers back to the most recent of these -- reuse its query shape rather than "
    "starting over.)\n")

_CODE_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)


def _question_block(entry):
    return "\nQuestion: " + str(entry["question"]) + "\n```python\n" + str(entry["code"]) + "\n```\n"


def build_prompt(question, schema_text, examples, history=None):
    parts = [_SYSTEM_INSTRUCTIONS, "\n# Schema\n", schema_text]
    if examples:
        parts += ["\n# Example question/code pairs from this domain\n", _EXAMPLES_NOTE]
        parts += [_question_block(e) for e in examples]
    if history:
        parts += ["\n# Prior turns in this conversation\n", _HISTORY_NOTE]
        parts += [_question_block(h) for h in history]
    parts.append("\n# Your question\n\n" + str(question) + "\n\n# Your code\n")
    return "".join(parts)


def build_retry_prompt(original_prompt, previous_code, error):
    return (original_prompt + "\n# Your previous attempt\n```python\n" + previous_code +
            "\n```\n\n# That attempt failed\n" + error + "\n\nWrite a corrected version. Output only the corrected "
            "code.\n")


def _extract_code(response):
    match = _CODE_FENCE_RE.search(response)
    if match:
        return match.group(1).strip()
    return response.strip()


def answer_question(model, question, generate_fn, corpus=None, base_dir=None, k_examples=6, suites=None,
                    retrieval_method="lexical", embedding_model=_DEFAULT_EMBEDDING_MODEL, max_retries=2,
                    timeout_seconds=None, db_path=None, rebuild_model_fn=None, graphs=None, rebuild_graphs_fn=None,
                    history=None, retrieval_question=None, schema_fn=None, prompt_fn=None):
    """Answers `question` on `model` with code from `generate_fn`, retrying with the failure."""
    schema_text = (schema_fn or serialize_model_schema)(model, graphs=graphs)
    if corpus:
        examples = select_few_shot_examples(
            corpus, base_dir, question=retrieval_question if retrieval_question is not None else question,
            k=k_examples, suites=suites, method=retrieval_method, embedding_model=embedding_model,
            known_concepts=model._concepts.keys())
    else:
        examples = []
    prompt = (prompt_fn or build_prompt)(question, schema_text, examples, history=history)
    isolated = db_path is not None and rebuild_model_fn is not None
    if isolated:
        check_isolated_road(db_path, rebuild_model_fn, rebuild_graphs_fn, model)
    code, last_error = "", ""
    for attempt in range(max_retries + 1):
        request = prompt if attempt == 0 else build_retry_prompt(prompt, code, last_error)
        try:
            code = _extract_code(generate_fn(request))
            options = {}
            if timeout_seconds is not None:
                options["timeout_seconds"] = timeout_seconds
            if isolated:
                if rebuild_graphs_fn is not None:
                    options["rebuild_graphs_fn"] = rebuild_graphs_fn
                result = execute_kelvo_code_isolated(db_path, rebuild_model_fn, code, **options)
            else:
                result = execute_kelvo_code(model, code, graphs=graphs, **options)
            return NLQResult(question=question, code=code, result=result, attempts=attempt + 1,
                             examples_used=examples)
        except IsolationError:
            raise  # the road failed, not the code: no other code would fare better
        except SandboxViolation as exc:
            last_error = "Rejected by the safety validator (this code will never be allowed to run): " + str(exc)
        except Exception as exc:
            last_error = translate_error(exc, model)
    raise NLQGenerationError(
        "Could not produce a valid, executable query for " + str(max_retries + 1) + " attempt(s). Last error: " +
        last_error, last_code=code, last_error=last_error)
