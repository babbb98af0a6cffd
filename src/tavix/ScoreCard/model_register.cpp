// CardFlow's steps 8 to 11, bound in the order the driver calls them.
#include "card.hpp"
#include "model.hpp"
#include "registry.hpp"
#include "reject_step.hpp"
#include "report.hpp"

namespace tvx::scorecard {

void register_model_steps(pybind11::object cls) {
    define_do_model(cls);
    define_do_card(cls);
    define_do_report(cls);
    define_do_reject(cls);
}

}  // namespace tvx::scorecard
