// The floor for launching a program: a C++ program that exits at once.
int main()
{
    return 0;
}
