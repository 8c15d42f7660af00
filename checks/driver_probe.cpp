// Nothing to run: the driver is linked whole beside it, and the link map tells what came along.
int main() { return 0; }
