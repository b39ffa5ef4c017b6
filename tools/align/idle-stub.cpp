// Does nothing: takes any arguments, prints nothing, returns 0.
int main()
{
    return 0;
}
