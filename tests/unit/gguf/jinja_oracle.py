"""Renders chat templates with Debian's python3-jinja2, the real Jinja, in the environment the
node's own engine gives them: Jinja's defaults plus tojson, raise_exception and strftime_now.

Reads {"templates": [text...], "cases": [{"messages": [...], "add_generation_prompt": bool}...]}
on standard input and writes, for every template and case in order, {"ok": true, "text": ...} or
{"ok": false, "error": ...}, as one JSON list. With "--time" each case also gives "renders", and each
entry gets "seconds": the processor time of the fastest of five runs of that many renders of the
compiled template, divided by their number."""
import copy
import json
import sys
import time

import jinja2


def tojson(value):
    try:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError):
        return ""


def raise_exception(message):
    return ""


def strftime_now(format):
    return ""


def environment():
    env = jinja2.Environment()
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def render(source, messages, add_generation_prompt):
    return render_compiled(environment().from_string(source), messages, add_generation_prompt)


def render_compiled(template, messages, add_generation_prompt):
    return template.render(
        messages=messages,
        add_generation_prompt=add_generation_prompt,
        bos_token="",
        eos_token="",
        tools=None,
        enable_thinking=False,
    )


def seconds_per_render(template, case):
    best = None
    for _ in range(5):
        start = time.thread_time()
        for _ in range(case["renders"]):
            render_compiled(template, case["messages"], case["add_generation_prompt"])
        took = time.thread_time() - start
        best = took if best is None else min(best, took)
    return best / case["renders"]


def main():
    request = json.load(sys.stdin)
    timed = sys.argv[1:] == ["--time"]
    out = []
    for source in request["templates"]:
        # One compile serves every case of a template; a template that does not compile fails them all.
        try:
            template = environment().from_string(source)
        except Exception as error:
            out.extend({"ok": False, "error": f"{type(error).__name__}: {error}"} for _ in request["cases"])
            continue
        for case in request["cases"]:
            try:
                text = render_compiled(template, copy.deepcopy(case["messages"]), case["add_generation_prompt"])
                entry = {"ok": True, "text": text}
                if timed:
                    entry["seconds"] = seconds_per_render(template, case)
                out.append(entry)
            except Exception as error:
                out.append({"ok": False, "error": f"{type(error).__name__}: {error}"})
    json.dump(out, sys.stdout)


main()
