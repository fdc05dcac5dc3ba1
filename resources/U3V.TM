; U3V timing text: placeholder until the model's timing is written
