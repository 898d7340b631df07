namespace Norvex.SDK
{
    /// <summary>The product's application modules.</summary>
    public enum NorvexModule
    {
        Conduvia = 0,
        Framvia = 1,
    }
}
