"""Rows of a frame or a fetch, in one order and one spelling of numbers and unknown values."""


def rows(frame_or_rows):
    values = frame_or_rows.values.tolist() if hasattr(frame_or_rows, "values") else frame_or_rows
    return sorted((tuple(None if v != v else float(v) if isinstance(v, (int, float)) else v for v in r)
                   for r in values), key=repr)
