"""A scripted language runner for the function agent's tests.

Run as `python3 function_agent_runner.py CONFIG_JSON`. CONFIG_JSON holds the
constructor's keyword arguments ("kwargs"), the steps to run in order
("steps") and the file that receives one JSON line per finished step
("results"), and optionally how the runner leaves Ctrl-C before it starts
("sigint": "python" for Python's own handler, "ignored" for SIG_IGN; without
it the runner keeps what its parent passed down). Steps:

  {"op": "next"}                  await next_input
  {"op": "next_pair"}             await two next_input calls at once
  {"op": "take_cancelled"}        call next_input, hold the event loop until the
                                  call has taken a message (its result waits for
                                  the loop), then cancel it
  {"op": "submit", "json": TEXT}  await submit_output(TEXT)
  {"op": "release"}               drop the object (its queues close)
  {"op": "wait", "name": N}       wait until the file N exists beside CONFIG_JSON

Each result line is {"op", "value"} or {"op", "error", "message"}. After the
last step the runner writes {"op": "done"} and exits.
"""

import asyncio
import gc
import json
import os
import select
import signal
import sys

import _cloud_sdk


def record(out, entry):
    out.write(json.dumps(entry) + "\n")
    out.flush()


async def run(config, out):
    core = _cloud_sdk.FunctionAgentCore(**config["kwargs"])
    record(out, {"op": "constructed"})
    for step in config["steps"]:
        op = step["op"]
        try:
            if op == "next":
                value = await core.next_input()
            elif op == "next_pair":
                value = list(await asyncio.gather(core.next_input(), core.next_input()))
            elif op == "take_cancelled":
                future = core.next_input()
                # A result handed to the loop from another thread wakes it
                # through its self-pipe: readable once the message is taken.
                select.select([asyncio.get_running_loop()._ssock], [], [], 30)
                value = future.cancel()
                await asyncio.sleep(0)
            elif op == "release":
                core = value = None
                gc.collect()
            elif op == "submit":
                value = await core.submit_output(step["json"])
            elif op == "wait":
                flag = os.path.join(config["dir"], step["name"])
                while not os.path.exists(flag):
                    await asyncio.sleep(0.01)
                value = None
            else:
                raise ValueError("unknown step " + op)
            record(out, {"op": op, "value": value})
        except Exception as e:  # the test reads what the runner saw
            record(out, {"op": op, "error": type(e).__name__, "message": str(e)})
    record(out, {"op": "done"})


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    config["dir"] = os.path.dirname(os.path.abspath(sys.argv[1]))
    # A shell that starts a job in the background passes Ctrl-C down ignored,
    # and Python then installs no handler of its own.
    sigint = config.get("sigint")
    if sigint == "python":
        signal.signal(signal.SIGINT, signal.default_int_handler)
    elif sigint == "ignored":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    with open(config["results"], "w") as out:
        asyncio.run(run(config, out))


if __name__ == "__main__":
    main()
