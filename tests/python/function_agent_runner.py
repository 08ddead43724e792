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
  {"op": "abandon_next", "where": W}
                                  call next_input and leave it pending while its
                                  loop is closed: this loop's, ended by the next
                                  "new_loop" step (W "here"), or another
                                  thread's, closed by hand (W "thread")
  {"op": "new_loop"}              end this asyncio.run; the later steps run in
                                  a new one
  {"op": "stray_errors"}          the sys.last_* names that are set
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
import threading

import _cloud_sdk


def record(out, entry):
    out.write(json.dumps(entry) + "\n")
    out.flush()


async def leave_pending(core):
    # asyncio.run closes its loop without cancelling a bare future.
    future = core.next_input()
    done, pending = await asyncio.wait([future], timeout=0.2)
    return bool(pending)


def leave_pending_in_thread(core):
    got = []

    def body():
        loop = asyncio.new_event_loop()
        try:
            got.append(loop.run_until_complete(leave_pending(core)))
        finally:
            loop.close()

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return got[0]


async def run(state, out):
    """Runs the steps from state["next"] on; True when a "new_loop" step
    asks for another loop."""
    config = state["config"]
    if state["core"] is None:
        state["core"] = _cloud_sdk.FunctionAgentCore(**config["kwargs"])
        record(out, {"op": "constructed"})
    while state["next"] < len(config["steps"]):
        step = config["steps"][state["next"]]
        state["next"] += 1
        op = step["op"]
        core = state["core"]
        try:
            if op == "new_loop":
                record(out, {"op": op, "value": None})
                return True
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
            elif op == "abandon_next":
                if step["where"] == "thread":
                    value = leave_pending_in_thread(core)
                else:
                    value = await leave_pending(core)
            elif op == "stray_errors":
                value = [n for n in ("last_type", "last_value", "last_traceback", "last_exc") if hasattr(sys, n)]
            elif op == "release":
                state["core"] = core = value = None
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
    return False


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
    state = {"config": config, "core": None, "next": 0}
    with open(config["results"], "w") as out:
        while asyncio.run(run(state, out)):
            pass


if __name__ == "__main__":
    main()
