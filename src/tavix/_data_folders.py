"""The folder of each data use of the modelling flow (`use_data_file_path`), made from the folder
settings (`model_data_file_path`, `oot_data_file_path`, ...) when the flow is built and again at every
call that reads or computes results, so that a folder setting assigned on a built flow takes effect.

An edit of the mapping (an item, `flow.use_data_file_path["ootData"] = folder`, an item removed, or a
whole mapping assigned) is what the next call reads: it is taken into the folder setting of each use
it changed before the mapping is made again (see take_edits), so the settings, the mapping and the
records of the steps, which hold the folder settings, name the same folders."""

import collections.abc

# data use -> the setting naming its folder, in the flow's order of the uses
FOLDER_SETTINGS = {"modelData": "model_data_file_path", "perfData": "performance_data_file_path",
                   "psiData": "psi_data_file_path", "ootData": "oot_data_file_path",
                   "rejData": "reject_data_file_path"}


class DataFolders(dict):
    """use -> folder. `made`: the folders the settings gave when it was made, which tell the edits of
    it since. A copy (`copy()`, `dict(...)`) is a plain mapping of the caller's own."""

    def __init__(self, folders=()):
        super().__init__(folders)
        self.made = dict(folders)

    def copy(self):
        return dict(self)

    def __reduce__(self):
        return _rebuilt, (dict(self), dict(self.made))


def _rebuilt(folders, made):
    own = DataFolders(folders)
    own.made = made
    return own


def take_edits(flow, folders):
    """Takes the edits of `flow.use_data_file_path` into the folder settings. `folders`: use ->
    folder, as the settings give them now. The edits of the flow's own mapping are the uses whose
    folder differs from the one it was made with (of a whole mapping assigned: from the settings);
    a use removed sets its setting to None. A key that is no data use, a mapping that is none, and
    one use given two folders (the mapping edited and its setting assigned another folder) are
    refused with a ValueError naming them, before any setting changes."""
    from . import wording

    if "use_data_file_path" not in vars(flow):
        return
    own = vars(flow)["use_data_file_path"]
    if not isinstance(own, collections.abc.Mapping):
        raise ValueError(wording["data_folders_no_mapping"] % (repr(own), ", ".join(FOLDER_SETTINGS)))
    base = own.made if isinstance(own, DataFolders) else folders
    edits = {}
    for use in list(own) + [use for use in base if use not in own]:
        if use not in FOLDER_SETTINGS:
            raise ValueError(wording["data_folders_unknown_use"] % (repr(use), ", ".join(FOLDER_SETTINGS)))
        folder = own.get(use)
        if folder == base.get(use):
            continue
        setting = FOLDER_SETTINGS[use]
        if folders.get(use) != base.get(use) and folders.get(use) != folder:
            raise ValueError(wording["data_folders_two_folders"] % (use, folder, setting, folders.get(use), setting))
        edits[setting] = folder
    for setting, folder in edits.items():
        setattr(flow, setting, folder)


def refreshed(flow, folders):
    """The mapping `flow.use_data_file_path` takes, `folders` (use -> folder, made from the settings
    now, after take_edits) being what the settings give: the flow's own mapping where it holds the
    same in the same order, else a new DataFolders."""
    own = vars(flow).get("use_data_file_path")
    if isinstance(own, DataFolders) and list(own.items()) == list(folders.items()):
        own.made = dict(folders)
        return own
    return DataFolders(folders)
