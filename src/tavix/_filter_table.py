"""The variable filters by name: what each measures, the direction that fails a variable, and its
default threshold (read by tavix.Filter, which runs them, and by tavix.Config, which checks the
names an instruction file gives)."""

FORE_FILTERS = ("big_homogeneity", "small_iv", "big_miss")

# filter name -> (indicator, failing direction, default threshold); the order is the order in which
# they run, big_corr last since it judges only the variables the others kept.
FILTERS = {
    "big_miss": ("missing rate", ">", 0.95),
    "big_homogeneity": ("homogeneity", ">", 0.95),
    "small_iv": ("IV", "<", 0.02),
    "big_psi": ("PSI", ">", 0.1),
    "big_ivCoV": ("IV CoV", ">", 0.5),
    "big_corr": ("corr", ">", 0.7),
}
