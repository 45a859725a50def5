"""The solver's stand-in for the prescriptive tests, and the rows it hands back."""


class StandIn:
    """The solver's place: hands back the rows it is given and keeps what each call passed."""

    def __init__(self):
        self.rows, self.calls = [], []

    def __call__(self, problem, text, conflict, solution_limit, time_limit_sec):
        self.calls.append({"problem": problem, "text": text, "conflict": conflict, "solution_limit": solution_limit,
                           "time_limit_sec": time_limit_sec, "writing": problem.model._writing_solution})
        return list(self.rows)


def variable_row(family, key, value, sol_index=0, reduced_cost=None, basis=None, status="OPTIMAL"):
    return ("variable", family.name, key, value, None, status, reduced_cost, basis, sol_index)


def status_row(status, objective=None, conflict=0):
    return ("status", None, None, objective, conflict, status, None, None, None)
