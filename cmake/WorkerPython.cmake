# SPDX-License-Identifier: MIT
# Finds the worker's interpreter (3.11) and the pybind11 that its environment pins.
if(NOT WORKER_PYTHON)
  message(FATAL_ERROR "Set WORKER_PYTHON to the worker environment's python (scripts/worker-env.sh)")
endif()
set(Python_EXECUTABLE ${WORKER_PYTHON})
find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
execute_process(
  COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
  OUTPUT_VARIABLE pybind11_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
find_package(pybind11 CONFIG REQUIRED)
