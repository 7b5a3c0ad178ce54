/*
 * Hands argc and argv unchanged to transformer_kolu::main.
 */
#include "main.hpp"

int main(int argc, char** argv) { transformer_kolu::main(argc, argv); }
