"""`python -m kelvo_duckdb.nlq ask`: one question about a model named by module and attribute."""

import argparse
import contextlib
import importlib
import json
import os
import sys

from .corpus import load_corpus
from .pipeline import NLQGenerationError, answer_question
from .sandbox import IsolationError

__all__ = ["main", "build_arg_parser"]

# The worked examples shipped with the package: over the README's first model and its graph.
_CORPUS_EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples", "few_shot.json")


def build_arg_parser():
    parser = argparse.ArgumentParser(prog="python -m kelvo_duckdb.nlq",
                                     description="Answer a natural-language question against a vesk Model.")
    commands = parser.add_subparsers(dest="command", required=True)
    ask = commands.add_parser("ask", help="Answer a natural-language question.")
    ask.add_argument("question", help="The natural-language question to answer.")
    ask.add_argument("--model", required=True, metavar="MODULE:ATTR",
                     help="module:attribute resolving to your vesk Model instance.")
    ask.add_argument("--generate-fn", metavar="MODULE:ATTR",
                     help="module:attribute resolving to a custom str->str generate_fn. Defaults to the built-in "
                     "Anthropic adapter (reads ANTHROPIC_API_KEY from the environment) if omitted.")
    ask.add_argument("--llm-model", default="claude-sonnet-5",
                     help="Model name for the built-in Anthropic adapter (ignored if --generate-fn is given). "
                     "Default: claude-sonnet-5.")
    ask.add_argument("--corpus", metavar="PATH",
                     help="Path to a few-shot corpus JSON file, e.g. " + _CORPUS_EXAMPLE + ".")
    ask.add_argument("--corpus-base-dir", metavar="PATH",
                     help="Directory each corpus entry's source path is relative to (required if --corpus is "
                     "given -- never guessed, since a wrong guess would silently ground the prompt in the wrong "
                     "files).")
    ask.add_argument("--suites", metavar="A,B,C",
                     help="Comma-separated corpus suites to restrict examples to, e.g. tpch,ldbc.")
    ask.add_argument("--k-examples", type=int, default=6, help="Number of few-shot examples to include. Default: 6.")
    ask.add_argument("--retrieval-method", choices=["lexical", "embeddings"], default="lexical")
    ask.add_argument("--embedding-model", default="all-MiniLM-L6-v2",
                     help="Only used with --retrieval-method embeddings.")
    ask.add_argument("--max-retries", type=int, default=2,
                     help="Corrective retries after a failed attempt. Default: 2.")
    ask.add_argument("--timeout-seconds", type=float, default=None,
                     help="Execution timeout. Default: 30s in either mode (in-process is a best-effort "
                     "signal-based alarm; --db-path mode is a hard subprocess kill).")
    ask.add_argument("--db-path", metavar="PATH",
                     help="Enable subprocess-isolated execution (see \"Questions in plain language\" in the README): "
                     "path to the Model's on-disk database file. Requires --rebuild-model-fn too.")
    ask.add_argument("--rebuild-model-fn", metavar="MODULE:ATTR",
                     help="module:attribute resolving to a rebuild_model_fn (a plain module-level function: "
                     "connection -> Model). Required together with --db-path.")
    ask.add_argument("--graphs", metavar="MODULE:ATTR",
                     help="module:attribute resolving to an already-built {name: Graph} dict to make available to "
                     "generated code.")
    ask.add_argument("--rebuild-graphs-fn", metavar="MODULE:ATTR",
                     help="module:attribute resolving to a rebuild_graphs_fn (Model -> {name: Graph}), used instead "
                     "of --graphs when --db-path is also given (a Graph built in this process can't be reused "
                     "inside the isolated child process).")
    ask.add_argument("--format", choices=["json", "table"], default="json",
                     help="Output format for the result. Default: json.")
    ask.add_argument("--show-code", action="store_true",
                     help="Also print the generated Kelvo code (to stderr) before the result.")
    return parser


def _resolve(spec):
    if ":" not in spec:
        raise ValueError("expected 'module:attribute', got " + repr(spec))
    module_path, _, attribute = spec.rpartition(":")
    if "" not in sys.path and "." not in sys.path:
        sys.path.insert(0, "")
    try:
        module = importlib.import_module(module_path)
    except ImportError as exc:
        raise ValueError("could not import module " + repr(module_path) + ": " + str(exc)) from exc
    try:
        return getattr(module, attribute)
    except AttributeError as exc:
        raise ValueError("module " + repr(module_path) + " has no attribute " + repr(attribute)) from exc


def _print_table(rows):
    if not rows:
        print("(no rows)")
        return
    columns = list(rows[0].keys())
    cells = [[str(row[c]) if c in row else "" for c in columns] for row in rows]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]
    print("  ".join(c.ljust(w) for c, w in zip(columns, widths)))
    print("  ".join("-" * w for w in widths))
    for line in cells:
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)))


def _error(text):
    print("error: " + text, file=sys.stderr)


def main(argv=None):
    args = build_arg_parser().parse_args(argv)
    # Standard output carries the answer alone: whatever the user's modules, the model and the
    # generator print while the command resolves and answers goes to standard error.
    with contextlib.redirect_stdout(sys.stderr):
        status, answer = _answer(args)
    if answer is None:
        return status
    if args.format == "table":
        _print_table(answer.result)
    else:
        print(json.dumps(answer.result, indent=2, default=str))
    return 0


def _answer(args):
    """(0, the answer), or (the exit status, None) after the error lines."""
    try:
        model = _resolve(args.model)
    except ValueError as exc:
        _error("could not resolve --model " + repr(args.model) + ": " + str(exc))
        return 2, None
    if args.generate_fn:
        try:
            generate_fn = _resolve(args.generate_fn)
        except ValueError as exc:
            _error("could not resolve --generate-fn " + repr(args.generate_fn) + ": " + str(exc))
            return 2, None
    else:
        try:
            from .llm import anthropic_generate_fn
            generate_fn = anthropic_generate_fn(model=args.llm_model)
        except (ImportError, ValueError) as exc:
            _error(str(exc))
            return 2, None
    corpus = None
    if args.corpus:
        if not args.corpus_base_dir:
            _error("--corpus-base-dir is required when --corpus is given")
            return 2, None
        corpus = load_corpus(args.corpus)
    suites = args.suites.split(",") if args.suites else None
    try:
        rebuild_model_fn = _resolve(args.rebuild_model_fn) if args.rebuild_model_fn else None
        graphs = _resolve(args.graphs) if args.graphs else None
        rebuild_graphs_fn = _resolve(args.rebuild_graphs_fn) if args.rebuild_graphs_fn else None
    except ValueError as exc:
        _error(str(exc))
        return 2, None
    if args.db_path and rebuild_model_fn is None:
        _error("--rebuild-model-fn is required when --db-path is given")
        return 2, None
    try:
        answer = answer_question(model, args.question, generate_fn, corpus=corpus, base_dir=args.corpus_base_dir,
                                 k_examples=args.k_examples, suites=suites, retrieval_method=args.retrieval_method,
                                 embedding_model=args.embedding_model, max_retries=args.max_retries,
                                 timeout_seconds=args.timeout_seconds, db_path=args.db_path,
                                 rebuild_model_fn=rebuild_model_fn, graphs=graphs,
                                 rebuild_graphs_fn=rebuild_graphs_fn)
    except IsolationError as exc:
        _error(str(exc))
        return 2, None
    except NLQGenerationError as exc:
        _error(str(exc))
        if exc.last_code:
            print("--- last generated code ---", file=sys.stderr)
            print(exc.last_code, file=sys.stderr)
        return 1, None
    if args.show_code:
        print("# attempts: " + str(answer.attempts), file=sys.stderr)
        print(answer.code, file=sys.stderr)
    return 0, answer
