// Entry of the webhooks plugin executable. Start-up is completed by the configuration work.
int main() { return 0; }
