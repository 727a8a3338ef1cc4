#include "main/real_platform.hpp"
#include "main/service_main.hpp"

int main() {
  qd::run_service(qd::real_platform());
}
