// The quillmarrow executable.
#include "run/run.hpp"

int main() {
    qm::run::run();
    return 0;
}
