"""Imported by name as a plotting back end in the tests: importing it is the fault, so it leaves a
marker file behind."""

import os

with open(os.environ["KELVO_NLQ_MARKER"], "w") as marker:
    marker.write("imported")
