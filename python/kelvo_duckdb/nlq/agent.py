"""An agent that looks things up before it answers: one command per turn against a session
that serves the schema, reference documents, one concept's members, a few real rows and trial
runs of candidate code."""

import dataclasses
import difflib
import os
import re

from .error_translation import translate_error
from .sandbox import execute_kelvo_code
from .schema import serialize_model_schema

__all__ = ["AgentSession", "AgentResult", "AgentError", "answer_question_agentic"]

_PREFERRED_SKILL = "vesk-kelvo-querying"
_NO_SKILLS_DIR = "(no skills directory available on this installation)"


def find_skills_dir(start=None):
    """The skills directory: VESK_SKILLS_DIR when it names a directory, else a "skills"
    directory in or up to five levels above `start` (by default this package's directory)."""
    named = os.environ.get("VESK_SKILLS_DIR")
    if named and os.path.isdir(named):
        return named
    here = os.path.dirname(os.path.abspath(start)) if start else os.path.dirname(os.path.abspath(__file__))
    for _ in range(6):
        candidate = os.path.join(here, "skills")
        if os.path.isdir(candidate):
            return candidate
        parent = os.path.dirname(here)
        if parent == here:
            break
        here = parent
    return None


def _concept_index(model):
    return getattr(model, "concept_index", None) or {}


def _own_column(member):
    """The column of the concept's own table that holds `member`, or None when it lives elsewhere
    (a bridge table, the other side's foreign key)."""
    from ..property import ForeignKey
    from ..relationship import Relationship

    if isinstance(member, Relationship):
        mapped = getattr(member, "mapped_to", None)
        return mapped.column_name if isinstance(mapped, ForeignKey) and member.fk_on_source else None
    column = getattr(member, "column_name", None)
    return column if isinstance(column, str) else None


class AgentSession:
    """One model's look-ups, reused across questions: the schema text and skills read by exact
    name are kept; rows and trial runs always go to the database."""

    def __init__(self, model, graphs=None, skills_dir=None):
        self.model = model
        self.graphs = graphs
        self.skills_dir = skills_dir if skills_dir is not None else find_skills_dir()
        self._schema_text = None
        self._skills = {}

    @property
    def schema_text(self):
        if self._schema_text is None:
            self._schema_text = serialize_model_schema(self.model, graphs=self.graphs)
        return self._schema_text

    def refresh(self):
        self._schema_text = None

    def concept_digest(self):
        return ("Concepts in this model (use DESCRIBE for one's properties):\n" +
                ", ".join(sorted(_concept_index(self.model))))

    def list_skills(self):
        if not self.skills_dir:
            return []
        return sorted(name for name in os.listdir(self.skills_dir)
                      if os.path.isfile(os.path.join(self.skills_dir, name, "SKILL.md")))

    def read_skill(self, name):
        if not self.skills_dir:
            return _NO_SKILLS_DIR
        if name in self._skills:
            return self._skills[name]
        available = self.list_skills()
        match = next((c for c in available if c == name or c == "vesk-" + name or name in c), None)
        if match is None:
            return "no such skill " + repr(name) + ". Available: " + ", ".join(available)
        with open(os.path.join(self.skills_dir, match, "SKILL.md"), encoding="utf-8") as f:
            body = f.read()
        self._skills[match] = body
        return body

    def describe_concept(self, name):
        index = _concept_index(self.model)
        if name not in index:
            found = [n for n in index if n.lower() == name.lower()]
            if not found:
                found = difflib.get_close_matches(name, list(index), n=1, cutoff=0.6)
            if not found:
                return "no concept named " + repr(name) + ". This model has: " + ", ".join(sorted(index))
            name = found[0]
        lines = ["Concept " + name]
        for member_name, member in index[name].properties.items():
            line = "    " + name + "." + member_name
            if member.is_concept_to_concept:
                line += " -> " + str(member.target) + "   (relationship)"
            lines.append(line)
        return "\n".join(lines)

    def sample_rows(self, name, limit=3):
        """A few rows of the concept's table, of the columns its declared members are stored in,
        each under its member's name: what the schema leaves out is not shown."""
        from ..loader_helpers import quote_identifier

        index = _concept_index(self.model)
        if name not in index:
            return "no concept named " + repr(name)
        concept = index[name]
        table = concept.table_name or name.lower()
        count = max(1, min(10, int(limit)))
        try:
            present = {d[0].lower(): d[0] for d in
                       self.model.con.execute("SELECT * FROM " + quote_identifier(table) + " LIMIT 0").description}
            items = []
            for member_name, member in concept.properties.items():
                column = _own_column(member)
                if column is not None and column.lower() in present:
                    items.append(quote_identifier(present[column.lower()]) + " AS " + quote_identifier(member_name))
            if not items:
                return name + " declares no member stored in " + table
            cursor = self.model.con.execute("SELECT " + ", ".join(items) + " FROM " + quote_identifier(table) +
                                            " LIMIT " + str(count))
            columns = [d[0] for d in cursor.description]
            rows = cursor.fetchall()
        except Exception as exc:
            detail = str(exc).split("\n", 1)[0][:160]
            return "could not read " + table + ": " + detail
        if not rows:
            return table + " is empty"
        lines = [" | ".join(columns)]
        for row in rows:
            lines.append(" | ".join("NULL" if v is None else str(v)[:28] for v in row))
        return "\n".join(lines)

    def run(self, code, timeout_seconds=None):
        options = {} if timeout_seconds is None else {"timeout_seconds": timeout_seconds}
        return execute_kelvo_code(self.model, code, graphs=self.graphs, **options)


@dataclasses.dataclass
class AgentResult:
    question: str
    code: str
    result: object
    steps: int
    trace: list = dataclasses.field(default_factory=list)
    skills_read: list = dataclasses.field(default_factory=list)


class AgentError(Exception):
    """No turn produced an answer that ran."""

    def __init__(self, message, last_code="", last_error="", steps=0):
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error
        self.steps = steps


_PROTOCOL = ("You answer questions by issuing one command per turn and reading the result.\n"
             "\n"
             "Commands:\n"
             "  SCHEMA                    the full schema, every concept and property\n"
             "  SKILLS                    list the reference documents available\n"
             "  READ <skill-name>         read one, e.g. READ vesk-kelvo-querying\n"
             "  DESCRIBE <Concept>        the real properties of one concept in this model\n"
             "  SAMPLE <Concept> [n]      a few real rows, to see actual values\n"
             "  TRY <code>                run candidate Kelvo and see rows or the error\n"
             "  ANSWER <code>             finish: this code is the answer\n"
             "\n"
             "Write the command on its own line, first thing, with nothing before it. Code for\n"
             "TRY and ANSWER follows on the lines after the command word.\n"
             "\n"
             "Look things up rather than guessing. A property you have not seen in DESCRIBE\n"
             "output probably does not exist. When you are confident, ANSWER.\n")

_DIRECTIVE_RE = re.compile(r"^\s*(SCHEMA|SKILLS|READ|DESCRIBE|SAMPLE|TRY|ANSWER)\b[ \t]*(.*)$", re.MULTILINE)
_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)

_NO_COMMAND = ("No command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, SAMPLE, TRY or ANSWER on its own "
               "line.")
_ENOUGH = " You have enough to answer: write ANSWER followed by Kelvo that binds `result` and ends in .to_dict()."


def _parse(reply):
    match = _DIRECTIVE_RE.search(reply)
    if match is None:
        return None, "", ""
    body = reply[match.end():]
    fenced = _FENCE_RE.search(body)
    if fenced:
        body = fenced.group(1)
    return match.group(1), match.group(2).strip(), body.strip()


def _look_up(session, verb, argument, observation_limit, skills_read):
    if verb == "SCHEMA":
        return session.schema_text
    if verb == "SKILLS":
        return ", ".join(session.list_skills()) or "(none available here)"
    if verb == "READ":
        if argument and argument in _concept_index(session.model):
            return argument + " is a concept, not a skill -- describing it:\n\n" + session.describe_concept(argument)
        text = session.read_skill(argument)[:observation_limit]
        if argument and session.skills_dir:
            skills_read.append(argument)
        return text
    if verb == "DESCRIBE":
        return session.describe_concept(argument)
    words = argument.split()
    name = words[0] if words else ""
    count = int(words[1]) if len(words) >= 2 and words[1].isdecimal() and words[1].isascii() else 3
    return session.sample_rows(name, count)


def answer_question_agentic(question, generate_fn, session, max_steps=8, observation_limit=4000,
                            seed_skill=_PREFERRED_SKILL):
    """Answers `question` in at most `max_steps` turns of commands against `session`."""
    transcript = [_PROTOCOL, session.concept_digest(), "Question: " + question]
    if seed_skill:
        transcript.insert(1, "Reference available: READ " + seed_skill)
    seen, repeats, trace = {}, 0, []
    last_code, last_error = "", ""
    skills_read = [seed_skill] if seed_skill and session.skills_dir else []
    for step in range(max_steps):
        reply = generate_fn("\n\n---\n\n".join(transcript))
        verb, argument, body = _parse(reply)
        if verb is None:
            trace.append({"step": step, "command": None, "observation": _NO_COMMAND})
            transcript.append(reply.strip()[:400] + "\n\n" + _NO_COMMAND)
            continue
        key = (verb + " " + argument).strip()
        if verb not in ("TRY", "ANSWER") and key in seen:
            repeats += 1
            nudge = "You already ran `" + key + "`. It said:\n\n" + seen[key] + "\n\nIssue a *different* command."
            if repeats >= 2:
                nudge += _ENOUGH
            trace.append({"step": step, "command": key, "observation": "(repeat)"})
            transcript.append(nudge)
            continue
        if verb in ("TRY", "ANSWER"):
            code = body or argument
            if not code.strip():
                observation = (verb + " needs the Kelvo on the lines after it. Write the command, then the code, "
                               "ending in `result = <query>.to_dict()`.")
                trace.append({"step": step, "command": verb, "observation": observation})
                transcript.append(verb + "\n\n" + observation)
                continue
            last_code = code
            try:
                result = session.run(code)
            except Exception as exc:
                last_error = translate_error(exc, session.model)
                observation = "That failed: " + last_error
                trace.append({"step": step, "command": verb, "code": code, "observation": observation})
                transcript.append(verb + "\n" + code + "\n\n" + observation)
                continue
            count = len(result) if isinstance(result, list) else 1
            trace.append({"step": step, "command": verb, "code": code, "observation": str(count) + " row(s)"})
            if verb == "ANSWER":
                return AgentResult(question=question, code=code, result=result, steps=step + 1, trace=trace,
                                   skills_read=skills_read)
            transcript.append("TRY\n" + code + "\n\nThat ran and returned " + str(count) +
                              " row(s). Re-issue it as ANSWER if it answers the question.")
            continue
        observation = _look_up(session, verb, argument, observation_limit, skills_read)[:observation_limit]
        seen[key] = observation
        trace.append({"step": step, "command": key, "observation": observation})
        transcript.append(key + "\n\n" + observation)
    raise AgentError("no answer after " + str(max_steps) + " steps", last_code=last_code, last_error=last_error,
                     steps=max_steps)
