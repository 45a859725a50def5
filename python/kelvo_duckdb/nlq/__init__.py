"""Questions in plain language answered on a model: prompt text, example selection, a checked
and bounded run of the generated code, and retries with the translated failure."""

from .corpus import load_corpus, select_few_shot_examples
from .pipeline import NLQGenerationError, NLQResult, answer_question, build_prompt
from .sandbox import (SandboxExecutionError, SandboxViolation, execute_kelvo_code, execute_kelvo_code_isolated,
                      validate_generated_code)
from .schema import serialize_model_schema

__all__ = [
    "answer_question", "NLQResult", "NLQGenerationError", "build_prompt", "load_corpus", "select_few_shot_examples",
    "serialize_model_schema", "validate_generated_code", "execute_kelvo_code", "execute_kelvo_code_isolated",
    "SandboxViolation", "SandboxExecutionError"
]
