add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Scores are compared bit for bit: never let the compiler reassociate floats.
add_compile_options(-fno-fast-math -ffp-contract=off)
