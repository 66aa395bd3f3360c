"""The command's output as its plain statement gives it: names read by the plain Python reader,
communities from ORVI_Core, the file written by Python's csv and json writers."""

import csv
import io
import json

from _orvi_core import ORVI_Core
from plain_edgelist import read_edge_list


def python_bytes(output_format, names, labels):
    """The membership file of `names` and `labels` as Python's own writers make it."""
    stream = io.StringIO(newline="")
    if output_format == "json":
        json.dump(dict(zip(names, labels, strict=True)), stream, ensure_ascii=False)
        stream.write("\n")
    elif output_format == "csv":
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(("node", "community"))
        writer.writerows(zip(names, labels, strict=True))
    else:
        stream.write(
            "".join(f"{name}\t{label}\n" for name, label in zip(names, labels, strict=False))
        )
    return stream.getvalue().encode("utf-8")


def plain_output(data, output_format, header="auto", max_iter=50):
    """The bytes that the command writes for the edge-list file `data` (bytes)."""
    graph = read_edge_list(io.BytesIO(data), "<plain>", header)  # lines end at "\n" alone
    found = ORVI_Core(len(graph.names), graph.edges).fit_predict(max_iter)  # {node: community}
    return python_bytes(output_format, graph.names, [found[i] for i in range(len(graph.names))])
