// The fits of one move's candidates, asked for in candidate order.
#pragma once

#include "design.hpp"

namespace pathfit {

class Design::Ahead {
public:
    using StartOf = std::function<py::object(size_t)>;
    // `cols[i]` the columns of candidate i, `start_of(i)` its starting coefficients.
    Ahead(Design& d, std::vector<Cols> cols, StartOf start_of);
    ~Ahead();
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;
    // The fit of candidate i, or its error; each i once, in ascending order.
    py::object fitted(size_t i);

private:
    Design& d_;
    std::vector<Cols> cols_;
    StartOf start_of_;
    size_t workers_ = 1, next_ = 0;  // next_: the first candidate not yet handed to a worker
    py::object pool_;
    std::vector<py::object> futures_;
};

}  // namespace pathfit
