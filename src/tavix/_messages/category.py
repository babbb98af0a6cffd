"""Messages of the category area."""

MESSAGES = {
    "1153": "Finding the category bin of value %s failed; bins: %s, wildcard: %s",
    "1179": "Coding categorical variable %s failed; value distribution:\n%s\nordered: %s, special values: %s, wildcard: %s",
    "1180": "Turning code interval %s into a category bin failed; encoder:\n%s",
    "1615": "Categorical variable %s holds the value %s: the character \",\" is not allowed in a category, since \",\" "
            "separates the categories of a bin label and would split this one in two. Replace it in the data "
            "(for example by \";\").",
    "1616": "Categorical variable %s holds the value %s: the wildcard %s is not allowed as a category, since in a "
            "bin label it stands for every category no bin names. Rename it in the data.",
    "1618": "Categorical variable %s holds the value %s: blanks (white space) at the start or end of a category "
            "are not allowed, since a value's bin is found with them removed and would then not match its own "
            "bin. Remove them in the data.",
    "1615_many": "Categorical variable %s holds values such as %s: the character \",\" is not allowed in a category, "
                 "since \",\" separates the categories of a bin label and would split each in two. Replace it in "
                 "the data (for example by \";\").",
    "1616_many": "Categorical variable %s holds the values %s: the wildcard %s is not allowed as a category, since in "
                 "a bin label it stands for every category no bin names. Rename them in the data.",
    "1618_many": "Categorical variable %s holds values such as %s: blanks (white space) at the start or end of a "
                 "category are not allowed, since a value's bin is found with them removed and would then not match "
                 "its own bin. Remove them in the data.",
    "order_list_names_no_value": "Ordered categorical variable %s: none of its training values (%s) is named by "
                                 "its order list %s, so every value would become the wildcard and the variable "
                                 "would only tell missing values from present ones. Write the order list with "
                                 "the values as the data hold them.",
    "category_values_share_text": "Categorical variable %s holds the values %s and %s, which read as the same "
                                  "text %s: bin labels name categories by their text, so the two would make "
                                  "two bins of one label. Store the variable with one type (all texts or all "
                                  "numbers), or write the two as one value.",
    "Event rate": "Event rate",
}
