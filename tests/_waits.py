"""How long a test waits for an event that comes within a second or two on an idle machine (a
worker starting its task, a stopped process ending, a thread's result, a run of the flow ending).

The limit is far above what any run needs: CI on a 2-core machine that other work keeps busy
starts every interpreter, import and pool there at a fraction of the idle speed (a wait of 60 s
ran out there once). A test fails on a wait only when the event never comes, and then within
minutes instead of holding the whole run."""

PATIENCE = 300  # seconds
