"""The concerns behind `tavix.Tool`, one module each; `tavix.Tool` offers every name they define.

Users and the native modules reach these names on `tavix.Tool`: the native fast paths ask whether
a name there is still the package's own function, and a replacement set there (a test double)
must reach every caller. So where one of these operations uses another name of Tool, it looks it
up on `tavix.Tool` when it runs, through `tool()`, never through its own module's globals.
"""


def tool():
    """The module `tavix.Tool`, as it is when asked."""
    from .. import Tool

    return Tool
