"""The folder of each data use of the modelling flow (`use_data_file_path`), made from the folder
settings (`model_data_file_path`, `oot_data_file_path`, ...) when the flow is built and again at every
call that reads or computes results, so that a folder setting assigned on a built flow takes effect.
An edit of the mapping itself would be made over from the settings before any call reads it, and so
pass unread: it is refused, naming the folder setting to assign instead."""

# data use -> the setting naming its folder, in the flow's order of the uses
FOLDER_SETTINGS = {"modelData": "model_data_file_path", "perfData": "performance_data_file_path",
                   "psiData": "psi_data_file_path", "ootData": "oot_data_file_path",
                   "rejData": "reject_data_file_path"}


def _refusal(use):
    from . import wording

    setting = FOLDER_SETTINGS.get(use) if isinstance(use, str) else None
    if setting is None:
        return TypeError(wording["data_folders_unknown_use"] % (", ".join(FOLDER_SETTINGS.values()), repr(use)))
    return TypeError(wording["data_folders_edited"] % (use, setting, setting))


class DataFolders(dict):
    """use -> folder, as the folder settings give them; read-only (see above). A copy (`copy()`,
    `dict(...)`) is a plain mapping of the caller's own."""

    def __setitem__(self, use, folder):
        raise _refusal(use)

    def __delitem__(self, use):
        raise _refusal(use)

    def update(self, *args, **kwargs):
        given = dict(*args, **kwargs)
        raise _refusal(next(iter(given), None))

    def __ior__(self, other):
        self.update(other)

    def _emptying(self, *args):
        raise _refusal(args[0] if args else next(iter(self), None))

    setdefault = pop = popitem = clear = _emptying

    def copy(self):
        return dict(self)

    def __reduce__(self):
        return DataFolders, (dict(self),)


def refreshed(flow, folders):
    """The mapping `flow.use_data_file_path` takes, `folders` (use -> folder, made from the settings
    now) being what the settings give: the flow's own mapping where it holds the same, else a new
    DataFolders. A mapping assigned whole (no DataFolders) that names other folders than the settings
    is refused as an edit, naming the first use that differs."""
    own = vars(flow).get("use_data_file_path")
    if isinstance(own, DataFolders) and own == folders:
        return own
    if own is not None and not isinstance(own, DataFolders) and own != folders:
        try:
            uses = list(own) + [use for use in folders if use not in own]
        except TypeError:
            uses = list(folders)
        for use in uses:
            try:
                differs = use not in own or use not in folders or own[use] != folders[use]
            except Exception:
                differs = True
            if differs:
                raise _refusal(use)
    return DataFolders(folders)
