/* block comment */
int main() { // line comment
  return 0; }
