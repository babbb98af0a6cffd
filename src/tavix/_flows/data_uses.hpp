// The data uses and the synthesized data set's texts, as both flows bind them. The modelling flow
// and the reject-inference flow share one data-set nest and find each other's entries through these
// texts, so each module binds its constants from these tables and the texts cannot drift apart.
#pragma once

namespace tvx::flow {

// A data use: its text, the setting naming its folder, and the constant each flow binds it to.
struct DataUse {
    const char* text;
    const char* folder_setting;
    const char* card_flow_name;  // ScoreCard / CardFlow
    const char* card_rej_name;   // RefusalFlow / CardRej
};

// In the modelling flow's nest order.
inline constexpr DataUse kDataUses[5] = {
    {"modelData", "model_data_file_path", "MODEL_DATA", "MODEL_DATA"},
    {"perfData", "performance_data_file_path", "PERFORMANCE_DATA", "PERF_DATA"},
    {"psiData", "psi_data_file_path", "PSI_DATA", "PSI_DATA"},
    {"ootData", "oot_data_file_path", "OOT_DATA", "OOT_DATA"},
    {"rejData", "reject_data_file_path", "REJECT_MODEL_DATA", "REJ_DATA"},
};

// The synthesized data set's name and its three weight columns: constant name and text, the same
// in both flows.
struct SynthesisName {
    const char* name;
    const char* text;
};
inline constexpr SynthesisName kSynthesisNames[4] = {
    {"SYN_DATA_NAME", "__synData"},
    {"SYN_SAMPLE_WEIGHT_COL_DEFAULT", "__synSampleWeight"},
    {"SYN_FIT_WEIGHT_COL_DEFAULT", "__synFitWeight"},
    {"SYN_MEASURE_WEIGHT_COL_DEFAULT", "__synMeasureWeight"},
};

}  // namespace tvx::flow
