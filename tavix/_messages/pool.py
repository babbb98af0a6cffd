"""Messages of the pool area: the legacy multi-process stepwise regression. Its round messages,
round-record labels, deletion reasons and failure notes share the keys of the pathfit area; only
what that area lacks stands here."""

MESSAGES = {
    # stop 4 of the rounds: a removal emptied the model
    "0095": "Round %s: removing a variable emptied the model (%s model variables); the search stops.",
    "0096": "Stopped after removing: the model is empty (%s model variables).",
    # worksheet of the records workbook
    "Model Info": "Model Info",
}
