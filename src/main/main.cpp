#include "main/service_main.hpp"

int main() {
  qd::run_service();
}
